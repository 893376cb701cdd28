#pragma once
// A stand-in for the desktop's tray: the session bus's org.kde.StatusNotifierWatcher, as a panel
// with a tray area runs it, answering IsStatusNotifierHostRegistered as told and recording the
// items that register (an item whose bus name goes away is dropped, as a watcher does), and the
// host drawing them: it reads an item's properties and its menu and clicks them over the bus as a
// panel does. Its own thread serves the bus until it is destroyed, which gives the name up again.

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GVariant GVariant;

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

  // One registered item: the bus name and object path it is reached at.
  struct Item {
    std::string service;
    std::string path;
  };
  // The items registered and still on the bus.
  std::vector<Item> items() const;

  // The host's side, on the first registered item. Each returns nothing (or false) when the call
  // fails; the failure's text is kept in last_error().
  // Every property of its org.kde.StatusNotifierItem as JSON: texts and object paths as texts,
  // numbers, booleans, arrays and tuples as arrays (a pixmap is [width, height, [bytes]], the
  // tooltip [icon, pixmaps, title, text]).
  std::optional<nlohmann::json> item_properties();
  // Activate, SecondaryActivate or ContextMenu at a place on the screen.
  bool click(const std::string& method, int x, int y);
  // The menu that its Menu property names, top level: [{"id", "label", "type", "enabled",
  // "visible"}] (com.canonical.dbusmenu GetLayout).
  std::optional<nlohmann::json> menu();
  // A com.canonical.dbusmenu Event "clicked" on the menu entry `id`. An entry that ends the
  // program may take the answer with it: `answer_required` false counts that as success.
  bool menu_click(int id, bool answer_required = true);
  // The objects of the item's owner (searched from "/") that implement
  // org.kde.StatusNotifierItem, and the names on the bus of the item's form.
  std::optional<std::vector<std::string>> item_objects_of_owner();
  std::vector<std::string> item_names_on_bus();
  const std::string& last_error() const { return last_error_; }

  struct State;

 private:
  std::optional<Item> first_item();
  GVariant* call(const std::string& service, const std::string& path, const char* interface, const char* method,
                 GVariant* params, const char* reply_type);

  Reply reply_;
  bool owned_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  unsigned object_id_ = 0;
  unsigned name_id_ = 0;
  unsigned owner_watch_ = 0;
  mutable std::mutex mutex_;
  std::vector<Item> items_;
  std::string last_error_;
  std::thread thread_;
};

}  // namespace pelio::test
