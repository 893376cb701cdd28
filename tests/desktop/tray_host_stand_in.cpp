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

struct Callbacks {
  TrayHostStandIn* self;
  TrayHostStandIn::Reply reply;
  std::mutex* mutex;
  std::vector<std::string>* items;
};

void on_call(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* interface, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer raw) {
  auto* callbacks = static_cast<Callbacks*>(raw);
  const std::string name = method;
  if (name == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // An item names its bus name or its object path (then its bus name is the sender).
    const std::string item = service[0] == '/' ? std::string(sender) + service : std::string(service);
    {
      std::lock_guard lock(*callbacks->mutex);
      callbacks->items->push_back(item);
    }
    g_dbus_connection_emit_signal(bus, nullptr, path, interface, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", item.c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                      gpointer raw) {
  auto* callbacks = static_cast<Callbacks*>(raw);
  const std::string name = property;
  if (name == "IsStatusNotifierHostRegistered") {
    if (callbacks->reply == TrayHostStandIn::Reply::Text) return g_variant_new_string("true");
    return g_variant_new_boolean(callbacks->reply == TrayHostStandIn::Reply::Host);
  }
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  std::lock_guard lock(*callbacks->mutex);
  for (const auto& item : *callbacks->items) g_variant_builder_add(&builder, "s", item.c_str());
  return g_variant_builder_end(&builder);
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
  auto ready = std::make_shared<Ready>();
  thread_ = std::thread([ready, this] {
    g_main_context_push_thread_default(context_);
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
    if (bus_ == nullptr) {
      finish(false);
      g_main_context_pop_thread_default(context_);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
    auto* callbacks = new Callbacks{this, reply_, &mutex_, &items_};
    object_id_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                   callbacks, [](gpointer raw) { delete static_cast<Callbacks*>(raw); },
                                                   nullptr);
    g_dbus_node_info_unref(node);
    struct Owning {
      std::function<void(bool)>* settle;
    } owning{&finish};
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
        std::lock_guard lock(ready->mutex);
        if (ready->settled) break;
      }
      g_main_context_iteration(context_, TRUE);
    }
    owning.settle = nullptr;
    g_main_loop_run(loop_);
    if (name_id_ != 0) g_bus_unown_name(name_id_);
    if (object_id_ != 0) g_dbus_connection_unregister_object(bus_, object_id_);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  });
  std::unique_lock lock(ready->mutex);
  ready->changed.wait(lock, [&] { return ready->settled; });
  owned_ = ready->owned;
}

TrayHostStandIn::~TrayHostStandIn() {
  if (thread_.joinable()) {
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

std::vector<std::string> TrayHostStandIn::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

}  // namespace pelio::test
