// A stand-in for the desktop portal's file chooser on the tests' private session bus: it
// records what each SaveFile asked for and, when told to (the user choosing, later), answers
// with a chosen file or a cancel the way the real portal does: a Request object whose
// Response signal goes to the caller. (Answering at once, inside the call, would race GTK's
// own handling of the call's reply, which no real user is quick enough to do.)
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace desktop {

// Two threads share this object. serve() runs a main loop on thread_, where bus calls arrive and
// signals are sent; the test's thread uses the public methods. A test normally triggers a save,
// waits with wait_asked(), may look at last_asked(), then calls respond(). What the threads
// exchange goes through mutex_, except the answer, which is handed to the main loop.
class FakePortal {
 public:
  // A field stays empty when the caller left that option out.
  struct Asked {
    std::string title, current_name, current_folder;
  };

  // Returns only when the portal name has been requested on the bus, so a program started
  // afterwards can call it; throws when any step of the set-up failed.
  explicit FakePortal(const std::string& bus_address) {
    std::unique_lock lock(mutex_);
    thread_ = std::thread([this, bus_address] { serve(bus_address); });
    changed_.wait(lock, [&] { return started_; });
    if (!failure_.empty()) {
      lock.unlock();
      // No destructor runs for a constructor that throws, and destroying a thread that hasn't been
      // joined would terminate the program.
      thread_.join();
      throw std::runtime_error(failure_);
    }
  }
  ~FakePortal() {
    // Makes g_main_loop_run in serve() return; serve() then closes the connection and frees the
    // loop. The join keeps the members alive until that is done.
    g_main_loop_quit(loop_);
    thread_.join();
  }

  // What the last SaveFile asked for, once one has arrived.
  std::optional<Asked> last_asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  // Polls (generous limit) for a SaveFile that hasn't been answered yet.
  bool wait_asked() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // Held for the check only, not during the sleep, so that on_call can store a request in
        // between.
        std::lock_guard lock(mutex_);
        if (pending_) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The user chooses `path`, or cancels when nullopt.
  void respond(std::optional<std::string> path) {
    // Handed over to GLib: the last callback below deletes it after the response has been sent.
    auto* task = new std::pair<FakePortal*, std::optional<std::string>>(this, std::move(path));
    // serve() has made its thread the owner of context_, so the function runs there and not here.
    // respond() can therefore return before the signal has gone out.
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* t = static_cast<std::pair<FakePortal*, std::optional<std::string>>*>(data);
          t->first->emit_response(t->second);
          return G_SOURCE_REMOVE;
        },
        task,
        [](gpointer data) {
          delete static_cast<std::pair<FakePortal*, std::optional<std::string>>*>(data);
        });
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
    GMainContext* context = context_ = g_main_context_new();
    // Has to come before the object is registered: GDBus delivers an object's calls to the context
    // that was the thread's default at registration.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // From here on each step runs only if the ones before it succeeded, so `error` keeps the first
    // failure. The object is registered before the name is requested, so whoever finds the name
    // finds the object as well.
    GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(xml, &error) : nullptr;
    static const GDBusInterfaceVTable vtable = {on_call, on_get_property, nullptr, {}};
    if (node)
      g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", node->interfaces[0],
                                        &vtable, this, nullptr, &error);
    GVariant* owned = nullptr;
    if (!error)
      owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    {
      // Publishes context_ and loop_ too: both were set before this lock, and the constructor
      // reads started_ under the same mutex.
      std::lock_guard lock(mutex_);
      if (error) failure_ = std::string("fake portal: ") + error->message;
      started_ = true;
    }
    changed_.notify_all();
    if (owned) g_variant_unref(owned);
    // After a failure the loop is skipped and the clean-up below runs at once, which lets the
    // constructor's join finish.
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

  // The interface declares a single property, so the requested name needs no check.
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
    // "&s" lends pointers into `parameters`, while "@a{sv}" returns a reference of its own,
    // released below once the borrowed strings have been copied.
    g_variant_get(parameters, "(&s&s@a{sv})", &parent, &title, &options);
    Asked asked;
    asked.title = title;
    const gchar* text = nullptr;
    if (g_variant_lookup(options, "current_name", "&s", &text)) asked.current_name = text;
    if (g_variant_lookup(options, "current_folder", "^&ay", &text)) asked.current_folder = text;
    // Stays in use when the caller sent no handle_token, as a failed look-up leaves the variable
    // alone.
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    std::string escaped = sender + 1;  // ":1.23" -> "1_23"
    for (char& c : escaped)
      if (c == '.') c = '_';
    // A sender ":1.23" with the token "abc" gives ".../request/1_23/abc". Callers can work out the
    // same path themselves and listen on it before the reply arrives.
    std::string handle = "/org/freedesktop/portal/desktop/request/" + escaped + "/" + token;
    g_variant_unref(options);

    {
      std::lock_guard lock(self->mutex_);
      // Stored before the reply goes out. A second SaveFile replaces one that is still unanswered.
      self->asked_ = asked;
      self->pending_ = Pending{bus, sender, handle};
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
  }

  void emit_response(const std::optional<std::string>& path) {
    std::optional<Pending> pending;
    {
      std::lock_guard lock(mutex_);
      // Takes the request and clears it in one step, so each is answered at most once and a
      // respond() with nothing waiting does nothing.
      pending.swap(pending_);
    }
    if (!pending) return;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    // "uris" even for a cancel (empty): GTK 3 reads it without checking it is there.
    gchar* uri = path ? g_filename_to_uri(path->c_str(), nullptr, nullptr) : nullptr;
    // On a cancel the first element is already the terminating null, which makes the list empty.
    const gchar* uris[] = {uri, nullptr};
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, -1));
    g_free(uri);
    // Sent to the caller's unique name instead of being broadcast. The code is 0 for a chosen file
    // and 1 for a cancel.
    g_dbus_connection_emit_signal(
        pending->bus, pending->sender.c_str(), pending->handle.c_str(),
        "org.freedesktop.portal.Request", "Response",
        g_variant_new("(u@a{sv})", path ? 0u : 1u, g_variant_builder_end(&results)), nullptr);
  }

  struct Pending {
    // Borrowed: serve() holds the reference until its loop has ended, and this is used only inside
    // that loop.
    GDBusConnection* bus;
    std::string sender, handle;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  std::string failure_;
  std::optional<Asked> asked_;
  std::optional<Pending> pending_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace desktop
