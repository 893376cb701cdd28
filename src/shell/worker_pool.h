#pragma once
// The loopback bridge's workers. The HTTP library gives each connection a worker for the
// connection's whole life (a keep-alive connection of a page, an event stream), so the bridge
// must be able to run dozens at once; an idle back end, though, has no connection at all and
// needs none. This pool starts a worker only when a connection finds none free, up to a limit,
// and lets a worker end after it has waited for work for a while.

#include <chrono>
#include <cstddef>

namespace httplib {
class TaskQueue;
}

namespace pelio {

struct WorkerPoolLimits {
  std::size_t max_workers = 64;
  // How long a worker waits for the next connection before it ends.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
};

// A task queue for httplib::Server::new_task_queue; the server owns and deletes it.
httplib::TaskQueue* make_worker_pool(WorkerPoolLimits limits = {});

// The workers of a pool made by make_worker_pool alive at this moment.
std::size_t live_workers(httplib::TaskQueue& pool);

}  // namespace pelio
