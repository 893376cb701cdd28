#pragma once
// A stand-in for the desktop's tray: the session bus's org.kde.StatusNotifierWatcher, as a panel
// with a tray area runs it, answering IsStatusNotifierHostRegistered as told and recording the
// items that register. Its own thread serves the bus until it is destroyed, which gives the name
// up again.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace pelio::test {

class TrayHostStandIn {
 public:
  // What the watcher answers for IsStatusNotifierHostRegistered: a host, none (a desktop whose
  // tray area was removed), or a text "true" where a boolean belongs (a watcher gone wrong).
  enum class Reply { Host, NoHost, Text };
  // Waits until the name is owned.
  explicit TrayHostStandIn(Reply reply = Reply::Host);
  explicit TrayHostStandIn(bool host_registered) : TrayHostStandIn(host_registered ? Reply::Host : Reply::NoHost) {}
  ~TrayHostStandIn();
  TrayHostStandIn(const TrayHostStandIn&) = delete;
  TrayHostStandIn& operator=(const TrayHostStandIn&) = delete;

  // False when the name could not be taken (another watcher runs).
  bool owned() const { return owned_; }
  // The service names or object paths of the items that registered so far.
  std::vector<std::string> items() const;

  struct State;

 private:
  Reply reply_;
  bool owned_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  unsigned object_id_ = 0;
  unsigned name_id_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> items_;
  std::thread thread_;
};

}  // namespace pelio::test
