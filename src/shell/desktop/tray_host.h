#pragma once
// Whether the desktop shows status-notifier items at all. The tray icon is a status-notifier
// item: it shows only where a host (a panel, a dock, a shell extension) has registered with the
// session's org.kde.StatusNotifierWatcher. Stock GNOME has none, and there an icon is created all
// the same but nobody ever sees it.

typedef struct _GDBusConnection GDBusConnection;

namespace pelio::desktop {

// True when the session bus has a watcher that reports a registered host. No bus, no watcher,
// a watcher that does not answer within half a second, or an answer of another type: false.
bool status_notifier_host_present(GDBusConnection* bus);

}  // namespace pelio::desktop
