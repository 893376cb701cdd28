/* Synthetic X input for bench/window_click.mjs where xdotool is not installed: the same three
 * uses through the XTEST extension.
 *   x_click move X Y   pointer to (X, Y) on the default screen
 *   x_click click      press and release button 1 where the pointer is
 *   x_click query      nothing but connecting (the tool's own start-up, as a floor)
 *   x_click serve      started once: reads "move X Y" and "click" lines from standard input and
 *                      answers each with "done" once the X server has it, so a benchmark times the
 *                      click without the tool's start-up inside its figure
 * Built on demand by the benchmark: cc -O2 -o x_click x_click.c -lX11 -lXtst */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: x_click move X Y | click | query\n");
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "x_click: no display\n");
    return 1;
  }
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    fprintf(stderr, "x_click: the display has no XTEST\n");
    XCloseDisplay(display);
    return 1;
  }
  int status = 0;
  if (strcmp(argv[1], "serve") == 0) {
    char line[128];
    while (fgets(line, sizeof line, stdin) != NULL) {
      int x = 0, y = 0;
      if (sscanf(line, "move %d %d", &x, &y) == 2) {
        XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
      } else if (strncmp(line, "click", 5) == 0) {
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
      } else {
        fprintf(stderr, "x_click: unknown line %s", line);
        status = 2;
        break;
      }
      XSync(display, False);
      fputs("done\n", stdout);
      fflush(stdout);
    }
  } else if (strcmp(argv[1], "move") == 0 && argc == 4) {
    XTestFakeMotionEvent(display, DefaultScreen(display), atoi(argv[2]), atoi(argv[3]), CurrentTime);
  } else if (strcmp(argv[1], "click") == 0) {
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
  } else if (strcmp(argv[1], "query") != 0) {
    fprintf(stderr, "x_click: unknown use %s\n", argv[1]);
    status = 2;
  }
  XSync(display, False);
  XCloseDisplay(display);
  return status;
}
