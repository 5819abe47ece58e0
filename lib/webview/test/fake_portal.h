// A stand-in for the desktop portal's file chooser on the tests' private session bus: it
// records what each SaveFile asked for and answers with a chosen file or a cancel, the way
// the real portal does (a Request object whose Response signal goes to the caller).
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace desktop {

class FakePortal {
 public:
  struct Asked {
    std::string title, current_name, current_folder;
  };

  explicit FakePortal(const std::string& bus_address) {
    std::unique_lock lock(mutex_);
    thread_ = std::thread([this, bus_address] { serve(bus_address); });
    changed_.wait(lock, [&] { return started_; });
    if (!failure_.empty()) {
      lock.unlock();
      thread_.join();
      throw std::runtime_error(failure_);
    }
  }
  ~FakePortal() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  // The next SaveFile answers with this path, or with a cancel when nullopt.
  void answer_with(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(path);
  }
  std::optional<Asked> last_asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  static constexpr const char* xml = R"xml(
    <node>
      <interface name="org.freedesktop.portal.FileChooser">
        <method name="SaveFile">
          <arg type="s" name="parent_window" direction="in"/>
          <arg type="s" name="title" direction="in"/>
          <arg type="a{sv}" name="options" direction="in"/>
          <arg type="o" name="handle" direction="out"/>
        </method>
        <property name="version" type="u" access="read"/>
      </interface>
    </node>)xml";

  void serve(const std::string& bus_address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(xml, &error) : nullptr;
    static const GDBusInterfaceVTable vtable = {on_call, on_get_property, nullptr, {}};
    if (node)
      g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop",
                                        node->interfaces[0], &vtable, this, nullptr, &error);
    GVariant* owned = nullptr;
    if (!error)
      owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    {
      std::lock_guard lock(mutex_);
      if (error) failure_ = std::string("fake portal: ") + error->message;
      started_ = true;
    }
    changed_.notify_all();
    if (owned) g_variant_unref(owned);
    if (!error) g_main_loop_run(loop_);
    g_clear_error(&error);
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar*, GError**, gpointer) {
    return g_variant_new_uint32(3);
  }

  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                      const gchar*, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    const gchar *parent = nullptr, *title = nullptr;
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&s&s@a{sv})", &parent, &title, &options);
    Asked asked;
    asked.title = title;
    const gchar* text = nullptr;
    if (g_variant_lookup(options, "current_name", "&s", &text)) asked.current_name = text;
    if (g_variant_lookup(options, "current_folder", "^&ay", &text)) asked.current_folder = text;
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    std::string escaped = sender + 1;  // ":1.23" -> "1_23"
    for (char& c : escaped)
      if (c == '.') c = '_';
    std::string handle = "/org/freedesktop/portal/desktop/request/" + escaped + "/" + token;
    g_variant_unref(options);

    std::optional<std::string> answer;
    {
      std::lock_guard lock(self->mutex_);
      self->asked_ = asked;
      answer = self->answer_;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));

    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (answer) {
      gchar* uri = g_filename_to_uri(answer->c_str(), nullptr, nullptr);
      const gchar* uris[] = {uri, nullptr};
      g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, -1));
      g_free(uri);
    }
    g_dbus_connection_emit_signal(bus, sender, handle.c_str(), "org.freedesktop.portal.Request",
                                  "Response",
                                  g_variant_new("(u@a{sv})", answer ? 0u : 1u,
                                                g_variant_builder_end(&results)),
                                  nullptr);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  std::string failure_;
  std::optional<std::string> answer_;
  std::optional<Asked> asked_;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace desktop
