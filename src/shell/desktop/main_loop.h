#pragma once
// Hands work to the GTK main thread from any thread.

#include <glib.h>

namespace pelio::desktop {

// Runs `fn(data)` at once when called on the thread that runs the main loop, and queues it on
// the main loop otherwise; `destroy(data)` follows on the main thread. Work queued after the loop
// has ended is never run. Unlike g_main_context_invoke it never runs the work on the calling
// thread when the main loop does not hold its context: before the loop starts and once it has
// ended (at exit, while command threads still answer and emit), that would make toolkit and
// web-engine calls from a worker thread.
void run_on_main_loop(GSourceFunc fn, gpointer data, GDestroyNotify destroy);

}  // namespace pelio::desktop
