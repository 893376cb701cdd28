/*
 * Runs a callback inline when the caller owns the default main context, and otherwise attaches it
 * as an idle source raised from idle to default priority.
 */
#include "shell/desktop/main_loop.h"

#include <glib.h>

namespace pelio::desktop {

void run_on_main_loop(GSourceFunc fn, gpointer data, GDestroyNotify destroy) {
  GMainContext* context = g_main_context_default();
  if (g_main_context_is_owner(context)) {
    fn(data);
    if (destroy != nullptr) destroy(data);
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, fn, data, destroy);
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace pelio::desktop
