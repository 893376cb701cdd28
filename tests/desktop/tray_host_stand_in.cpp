/*
 * Serves a StatusNotifierWatcher object on a private session bus connection from a dedicated
 * thread, and calls registered tray items from the test's own thread. Registrations and vanished
 * bus names change the item list on the serving thread; the other side reads copies of it, so the
 * mutex guards that list alone. The public queries pick the first item, send a blocking D-Bus call
 * through one shared helper and turn the reply into JSON. The constructor returns once the name
 * request is decided, and the destructor stops the loop and joins the thread before freeing what
 * it used.
 */
#include "desktop/tray_host_stand_in.h"

#include <condition_variable>
#include <functional>
#include <memory>

#include <gio/gio.h>

namespace pelio::test {
namespace {

constexpr const char* introspection = R"XML(<node>
  <interface name='org.kde.StatusNotifierWatcher'>
    <method name='RegisterStatusNotifierItem'><arg type='s' name='service' direction='in'/></method>
    <method name='RegisterStatusNotifierHost'><arg type='s' name='service' direction='in'/></method>
    <property name='RegisteredStatusNotifierItems' type='as' access='read'/>
    <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
    <property name='ProtocolVersion' type='i' access='read'/>
    <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>
    <signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>
    <signal name='StatusNotifierHostRegistered'/>
  </interface>
</node>)XML";

constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";
// Limits each blocking call in milliseconds: an item that hangs makes its call fail after 10
// seconds. A search that makes many calls gets this limit afresh for each one.
constexpr int call_timeout_ms = 10000;

// What the D-Bus handlers need from the owning object. The pointers refer to its members, so the
// handlers must not run after it is gone; joining the thread in the destructor ensures that.
// `reply` is a copy that does not change once the handlers are registered, so it is read without
// the lock.
struct Callbacks {
  TrayHostStandIn::Reply reply;
  std::mutex* mutex;
  std::vector<TrayHostStandIn::Item>* items;
};

// The single text form of an item, used in the signals, in the property and to spot duplicates:
// service ":1.42" and path "/StatusNotifierItem" give ":1.42/StatusNotifierItem".
std::string item_text(const TrayHostStandIn::Item& item) { return item.service + item.path; }

// Handles both methods of the watcher. Registering a host changes nothing and just gets the empty
// answer at the end.
void on_call(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* interface, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer raw) {
  auto* callbacks = static_cast<Callbacks*>(raw);
  const std::string name = method;
  if (name == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // An item names its bus name or its object path (then its bus name is the sender).
    const TrayHostStandIn::Item item = service[0] == '/' ? TrayHostStandIn::Item{sender, service}
                                                         : TrayHostStandIn::Item{service, "/StatusNotifierItem"};
    // An item that registers twice is kept once and announced once, but its second call is still
    // answered.
    bool known = false;
    {
      std::lock_guard lock(*callbacks->mutex);
      for (const auto& existing : *callbacks->items) known = known || item_text(existing) == item_text(item);
      if (!known) callbacks->items->push_back(item);
    }
    // The signal goes out after the lock is released, so the mutex is not held across a GDBus
    // call. `path` and `interface` are those of the incoming call, so it comes from the watcher
    // object itself.
    if (!known) {
      g_dbus_connection_emit_signal(bus, nullptr, path, interface, "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", item_text(item).c_str()), nullptr);
    }
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// GDBus asks only for properties declared in the introspection XML, so whatever passes the two
// name checks is the list of registered items.
GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                      gpointer raw) {
  auto* callbacks = static_cast<Callbacks*>(raw);
  const std::string name = property;
  if (name == "IsStatusNotifierHostRegistered") {
    // Deliberately breaks the declared type: the client gets a string in the variant where it
    // expects a boolean.
    if (callbacks->reply == TrayHostStandIn::Reply::Text) return g_variant_new_string("true");
    return g_variant_new_boolean(callbacks->reply == TrayHostStandIn::Reply::Host);
  }
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  std::lock_guard lock(*callbacks->mutex);
  for (const auto& item : *callbacks->items) g_variant_builder_add(&builder, "s", item_text(item).c_str());
  return g_variant_builder_end(&builder);
}

// A bus name that lost its owner takes its items with it.
void on_owner_changed(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      gpointer raw) {
  auto* callbacks = static_cast<Callbacks*>(raw);
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
  // A non-empty new owner means the name appeared or moved to another connection; only a name left
  // without an owner removes items.
  if (new_owner[0] != '\0') return;
  std::vector<TrayHostStandIn::Item> gone;
  {
    std::lock_guard lock(*callbacks->mutex);
    // The match is on the name the item registered under. An item that gave only a path is stored
    // under its sender's unique name and goes when that connection closes; one that gave a name
    // goes when that name is released, even if its connection lives on.
    std::erase_if(*callbacks->items, [&](const TrayHostStandIn::Item& item) {
      if (item.service != name) return false;
      gone.push_back(item);
      return true;
    });
  }
  for (const auto& item : gone) {
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemUnregistered", g_variant_new("(s)", item_text(item).c_str()),
                                  nullptr);
  }
}

// Converts by type, recursively, and leaves ownership of `value` with the caller. The order of the
// checks matters: a{sv} is itself a container, so it must be tested before the general container
// branch or properties would become arrays of pairs.
nlohmann::json to_json(GVariant* value) {
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_SIGNATURE)) {
    return g_variant_get_string(value, nullptr);
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return g_variant_get_boolean(value) != FALSE;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTE)) return g_variant_get_byte(value);
  // Variants are unwrapped without a trace, so a menu child sent as a variant looks the same as a
  // plain tuple.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    nlohmann::json out = to_json(inner);
    g_variant_unref(inner);
    return out;
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("a{sv}"))) {
    nlohmann::json out = nlohmann::json::object();
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    const char* key = nullptr;
    GVariant* entry = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &entry)) {
      out[key] = to_json(entry);
      g_variant_unref(entry);
    }
    return out;
  }
  // Tuples and arrays both become JSON arrays: (7, "a") gives [7, "a"], and an empty array gives
  // [].
  if (g_variant_is_container(value)) {
    nlohmann::json out = nlohmann::json::array();
    const gsize count = g_variant_n_children(value);
    for (gsize i = 0; i < count; ++i) {
      GVariant* child = g_variant_get_child_value(value, i);
      out.push_back(to_json(child));
      g_variant_unref(child);
    }
    return out;
  }
  // Types without a branch above, such as doubles and 16-bit integers, become null.
  return nullptr;
}

}  // namespace

TrayHostStandIn::TrayHostStandIn(Reply reply) : reply_(reply) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  struct Ready {
    std::mutex mutex;
    std::condition_variable changed;
    bool settled = false;
    bool owned = false;
  };
  // Shared with the thread because the thread still locks this mutex after the constructor may
  // have returned.
  auto ready = std::make_shared<Ready>();
  thread_ = std::thread([ready, this] {
    // GDBus delivers registered calls, signals and name callbacks to the context that is the
    // thread's default at registration, so this must come before the connection is set up.
    g_main_context_push_thread_default(context_);
    // Only the first outcome counts; later calls leave `owned` as it was.
    std::function<void(bool)> finish = [ready](bool owned) {
      std::lock_guard lock(ready->mutex);
      if (ready->settled) return;
      ready->owned = owned;
      ready->settled = true;
      ready->changed.notify_all();
    };
    // A connection of its own, made on this thread's context, so its calls are served here.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus_ = address == nullptr
               ? nullptr
               : g_dbus_connection_new_for_address_sync(
                     address,
                     static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                     nullptr, nullptr, nullptr);
    g_free(address);
    // Without a bus the thread ends at once and the ids stay 0. The object remains usable: owned()
    // is false and calls report "no bus".
    if (bus_ == nullptr) {
      finish(false);
      g_main_context_pop_thread_default(context_);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    // There is no setter, as the introspection declares the properties read-only.
    static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
    // Held by this thread's function until it returns, which is after the handlers are removed and
    // the context is drained, so the raw pointer given to GDBus stays valid.
    auto callbacks = std::make_shared<Callbacks>(Callbacks{reply_, &mutex_, &items_});
    // The object and the owner watch are set up before the name is requested, so a client that
    // reacts to the name appearing finds the object already there.
    object_id_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                   callbacks.get(), nullptr, nullptr);
    g_dbus_node_info_unref(node);
    owner_watch_ = g_dbus_connection_signal_subscribe(bus_, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                      "NameOwnerChanged", "/org/freedesktop/DBus", nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, callbacks.get(),
                                                      nullptr);
    struct Owning {
      std::function<void(bool)>* settle;
    } owning{&finish};
    // With DO_NOT_QUEUE the request fails when another watcher holds the name, rather than waiting
    // to take over later. The lost callback reports that failure too.
    name_id_ = g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer raw) { (*static_cast<Owning*>(raw)->settle)(true); },
        [](GDBusConnection*, const gchar*, gpointer raw) {
          auto* o = static_cast<Owning*>(raw);
          if (o->settle != nullptr) (*o->settle)(false);
        },
        &owning, nullptr);
    // Until the name is settled the callbacks use `finish`; afterwards a lost name means nothing.
    while (true) {
      {
        // The lock covers just this check. `finish` takes the same mutex from inside the iteration
        // below, on this same thread, so holding it there would deadlock.
        std::lock_guard lock(ready->mutex);
        if (ready->settled) break;
      }
      g_main_context_iteration(context_, TRUE);
    }
    owning.settle = nullptr;
    // Runs even when the name was refused, since the connection still serves outgoing calls; the
    // destructor ends it.
    g_main_loop_run(loop_);
    // Teardown reverses the setup: the name goes first so that clients see the watcher leave, then
    // the handlers, and pending messages are flushed before the connection closes.
    if (name_id_ != 0) g_bus_unown_name(name_id_);
    if (owner_watch_ != 0) g_dbus_connection_signal_unsubscribe(bus_, owner_watch_);
    if (object_id_ != 0) g_dbus_connection_unregister_object(bus_, object_id_);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    // Runs whatever is still queued on the context while `callbacks` is alive.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  });
  std::unique_lock lock(ready->mutex);
  // The predicate covers a thread that settles before this wait begins. Taking the mutex also
  // makes the `bus_` written by the thread visible here.
  ready->changed.wait(lock, [&] { return ready->settled; });
  owned_ = ready->owned;
}

TrayHostStandIn::~TrayHostStandIn() {
  if (thread_.joinable()) {
    // The quit is queued on the loop's context instead of called directly. The thread may not have
    // entered g_main_loop_run yet, and a direct quit before that would be lost, leaving join()
    // waiting forever.
    g_main_context_invoke(
        context_,
        [](gpointer raw) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(raw));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

std::vector<TrayHostStandIn::Item> TrayHostStandIn::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

// Works on a copy of the list, in registration order, so the result is the earliest registered
// item that is still present and stays valid if the item then vanishes.
std::optional<TrayHostStandIn::Item> TrayHostStandIn::first_item() {
  auto all = items();
  if (all.empty()) {
    last_error_ = "no item registered";
    return std::nullopt;
  }
  return all.front();
}

// Blocks the calling thread while the serving thread goes on answering, so an item may call the
// watcher while it handles this request. The caller must unref a non-null reply. Success does not
// clear last_error_, so its text is meaningful only right after a failure.
GVariant* TrayHostStandIn::call(const std::string& service, const std::string& path, const char* interface,
                                const char* method, GVariant* params, const char* reply_type) {
  if (bus_ == nullptr) {
    // A new GVariant has a floating reference that the D-Bus call would have consumed; without a
    // call it must be sunk and released here.
    if (params != nullptr) g_variant_unref(g_variant_ref_sink(params));
    last_error_ = "no bus";
    return nullptr;
  }
  GError* error = nullptr;
  // A reply whose type differs from `reply_type` counts as an error, so callers can unpack it
  // without checking. NO_AUTO_START keeps the call from launching a service that is not running.
  GVariant* reply = g_dbus_connection_call_sync(bus_, service.c_str(), path.c_str(), interface, method, params,
                                                reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, call_timeout_ms, nullptr, &error);
  if (reply == nullptr) {
    last_error_ = std::string(method) + ": " + (error != nullptr ? error->message : "failed");
    if (error != nullptr) g_error_free(error);
  }
  return reply;
}

std::optional<nlohmann::json> TrayHostStandIn::item_properties() {
  const auto item = first_item();
  if (!item) return std::nullopt;
  GVariant* reply = call(item->service, item->path, "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", item_interface), "(a{sv})");
  if (reply == nullptr) return std::nullopt;
  // GetAll answers with a one-element tuple; taking its child gives a JSON object instead of an
  // array around one.
  GVariant* all = g_variant_get_child_value(reply, 0);
  nlohmann::json out = to_json(all);
  g_variant_unref(all);
  g_variant_unref(reply);
  return out;
}

bool TrayHostStandIn::click(const std::string& method, int x, int y) {
  const auto item = first_item();
  if (!item) return false;
  GVariant* reply = call(item->service, item->path, item_interface, method.c_str(), g_variant_new("(ii)", x, y), "()");
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

std::optional<nlohmann::json> TrayHostStandIn::menu() {
  const auto properties = item_properties();
  if (!properties) return std::nullopt;
  const auto item = first_item();
  if (!item) return std::nullopt;
  // An empty name list asks for all properties; 0 is the root entry and -1 sets no depth limit.
  const char* no_names[] = {nullptr};
  GVariant* reply = call(item->service, (*properties)["Menu"].get<std::string>(), menu_interface, "GetLayout",
                         g_variant_new("(ii^as)", 0, -1, no_names), "(u(ia{sv}av))");
  if (reply == nullptr) return std::nullopt;
  const nlohmann::json layout = to_json(reply);
  g_variant_unref(reply);
  // [revision, [id, properties, [children]]]; each child: [id, properties, [grandchildren]].
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& child : layout[1][2]) {
    // Menus may leave out properties that have their default value, so the fallbacks here supply
    // them: an entry that sends only a label reads as standard, enabled and visible.
    const nlohmann::json& props = child[1];
    entries.push_back({{"id", child[0]},
                       {"label", props.value("label", "")},
                       {"type", props.value("type", "standard")},
                       {"enabled", props.value("enabled", true)},
                       {"visible", props.value("visible", true)}});
  }
  return entries;
}

bool TrayHostStandIn::menu_click(int id, bool answer_required) {
  const auto properties = item_properties();
  if (!properties) return false;
  const auto item = first_item();
  if (!item) return false;
  GVariant* reply = call(item->service, (*properties)["Menu"].get<std::string>(), menu_interface, "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()");
  // Only a failure of this last call can be excused. A missing item or unreadable properties
  // returned false above, whatever `answer_required` says.
  if (reply == nullptr) return !answer_required;
  g_variant_unref(reply);
  return true;
}

std::optional<std::vector<std::string>> TrayHostStandIn::item_objects_of_owner() {
  const auto item = first_item();
  if (!item) return std::nullopt;
  // Resolves the registered name to its owner's unique name, so the whole walk addresses one
  // connection even if the name changes hands meanwhile.
  GVariant* owner_reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", g_variant_new("(s)", item->service.c_str()), "(s)");
  if (owner_reply == nullptr) return std::nullopt;
  const char* owner_name = nullptr;
  g_variant_get(owner_reply, "(&s)", &owner_name);
  const std::string owner = owner_name;
  g_variant_unref(owner_reply);
  std::vector<std::string> found;
  // Depth-first search that lists a parent before its children. One failed call or unparsable
  // answer stops it and discards the result, so a returned list is never cut short by an error.
  std::function<bool(const std::string&, int)> walk = [&](const std::string& path, int depth) {
    GVariant* reply = call(owner, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)");
    if (reply == nullptr) return false;
    const char* xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_variant_unref(reply);
    if (node == nullptr) return false;
    if (g_dbus_node_info_lookup_interface(node, item_interface) != nullptr) found.push_back(path);
    bool ok = true;
    // The depth limit bounds the walk: the root is depth 0, objects at depth 12 are still
    // examined, and their children are left out without an error.
    for (GDBusNodeInfo** child = node->nodes; ok && depth < 12 && child != nullptr && *child != nullptr; ++child) {
      // Child names are relative. The root needs its own case to avoid a double slash: "/" and "A"
      // give "/A", while "/A" and "B" give "/A/B".
      ok = walk(path == "/" ? "/" + std::string((*child)->path) : path + "/" + (*child)->path, depth + 1);
    }
    g_dbus_node_info_unref(node);
    return ok;
  };
  if (!walk("/", 0)) return std::nullopt;
  return found;
}

// Asks the bus itself, so it needs no registered item. An empty result means either no match or a
// failed call.
std::vector<std::string> TrayHostStandIn::item_names_on_bus() {
  std::vector<std::string> names;
  GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                         nullptr, "(as)");
  if (reply == nullptr) return names;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(as)", &iter);
  const char* name = nullptr;
  while (g_variant_iter_next(iter, "&s", &name)) {
    // Unique names start with ":" and never match, so an item known only by its connection does
    // not appear here.
    if (std::string_view(name).starts_with("org.kde.StatusNotifierItem-")) names.emplace_back(name);
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return names;
}

}  // namespace pelio::test
