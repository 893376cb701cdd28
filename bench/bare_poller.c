/* The floor of the idle cost: the three controller requests a second that the client's status
 * and traffic streams make (GET /version and GET /connections for the status stream, GET
 * /connections for the traffic stream), each stream on a keep-alive connection of its own and a
 * thread of its own, and nothing else: blocking sockets, no HTTP library, the answer read to its
 * Content-Length and dropped. bench/emitters_idle.sh runs it beside `pelio --serve` against the
 * same stand-in core and compares their CPU time.
 * Usage: bare_poller PORT [INTERVAL_MS] */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static unsigned short port;
static long interval_ms = 1000;

static int connect_core(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* One GET on the connection; 0 when a whole answer came back. */
static int get(int fd, const char* path) {
  char buffer[65536];
  int length = snprintf(buffer, sizeof buffer, "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%u\r\n\r\n", path, port);
  if (send(fd, buffer, (size_t)length, MSG_NOSIGNAL) != length) return -1;
  size_t have = 0;
  long body = -1;
  size_t head = 0;
  for (;;) {
    ssize_t got = recv(fd, buffer + have, sizeof buffer - 1 - have, 0);
    if (got <= 0) return -1;
    have += (size_t)got;
    buffer[have] = '\0';
    if (body < 0) {
      char* end = strstr(buffer, "\r\n\r\n");
      if (end == NULL) continue;
      head = (size_t)(end - buffer) + 4;
      char* field = strcasestr(buffer, "\r\nContent-Length:");
      if (field == NULL || field > end) return -1;
      body = strtol(field + 17, NULL, 10);
    }
    if (have >= head + (size_t)body) return 0;
    if (have == sizeof buffer - 1) {
      /* A long answer: drop what was read and count the rest. */
      size_t left = head + (size_t)body - have;
      while (left > 0) {
        got = recv(fd, buffer, left < sizeof buffer ? left : sizeof buffer, 0);
        if (got <= 0) return -1;
        left -= (size_t)got;
      }
      return 0;
    }
  }
}

static void sleep_interval(void) {
  struct timespec wait = {interval_ms / 1000, (interval_ms % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

static void* stream(void* paths_arg) {
  const char* const* paths = paths_arg;
  int fd = -1;
  for (;;) {
    sleep_interval();
    for (const char* const* path = paths; *path != NULL; ++path) {
      if (fd < 0) fd = connect_core();
      if (fd >= 0 && get(fd, *path) != 0) {
        close(fd);
        fd = -1;
      }
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: bare_poller PORT [INTERVAL_MS]\n");
    return 2;
  }
  port = (unsigned short)atoi(argv[1]);
  if (argc > 2) interval_ms = atol(argv[2]);
  static const char* status_paths[] = {"/version", "/connections", NULL};
  static const char* traffic_paths[] = {"/connections", NULL};
  pthread_t status_thread;
  pthread_t traffic_thread;
  if (pthread_create(&status_thread, NULL, stream, (void*)status_paths) != 0 ||
      pthread_create(&traffic_thread, NULL, stream, (void*)traffic_paths) != 0) {
    perror("bare_poller: pthread_create");
    return 1;
  }
  pthread_join(status_thread, NULL);
  return 0;
}
