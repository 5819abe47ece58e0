/*
 * Runs a GTK application whose windows show pages from a compiled-in asset table, and carries
 * commands and events between those pages and native code. run() creates the GtkApplication; its
 * startup signal builds the shared web context, and the command-line or activate signal then calls
 * the ready handler, from which windows can be made. A page's message becomes a Reply and goes to
 * the command handler, and the answer travels back through the loop to the interface thread. The
 * public methods that touch windows are jobs on that same loop, so the window map needs no lock.
 * Each window is found by label and leaves the map when GTK destroys it.
 */
#include "webview/app.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "bridge_script.h"
#include "tray_impl.h"
#include "ui_thread.h"
#include "webview/assets.h"

namespace webview {

// ---------------------------------------------------------------------------------------
// Replies

struct Reply::State {
  // Must be set, together with reply and context, before the state is shared: answer() posts to
  // the loop without a null check, and even the destructor goes through it.
  std::shared_ptr<detail::Loop> loop;
  WebKitScriptMessageReply* reply = nullptr;  // a reference of ours, released on the UI thread
  JSCContext* context = nullptr;              // likewise
  std::atomic<bool> answered{false};

  // The atomic exchange picks one winner among threads. If one copy resolves and another then
  // rejects, the first exchange returns false and goes on, the second returns true and leaves.
  // Only the winner touches reply and context, so those need no lock of their own.
  void answer(bool ok, std::string text) {
    if (answered.exchange(true)) return;
    // The pointers move into locals because the job may run after this State has been destroyed;
    // from here the job alone owns both references and releases them.
    auto* r = reply;
    auto* c = context;
    reply = nullptr;
    context = nullptr;
    // When the loop has ended the page is gone: the references are left to the process.
    loop->post([r, c, ok, text = std::move(text)] {
      if (ok) {
        // The JSON goes over as one JavaScript string, not as a parsed value. Creating it needs
        // the page's context, which is why State keeps a reference to that as well as to the
        // reply.
        JSCValue* value = jsc_value_new_string(c, text.c_str());
        webkit_script_message_reply_return_value(r, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(r, text.c_str());
      }
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
  // Runs on whichever thread lets go of the last copy. After a normal answer the exchange has
  // already happened, so this call does nothing.
  ~State() { answer(false, "the command was dropped"); }
};

Reply::Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
void Reply::resolve(std::string json_text) const { state_->answer(true, std::move(json_text)); }
void Reply::reject(std::string text) const { state_->answer(false, std::move(text)); }

// ---------------------------------------------------------------------------------------
// The application

namespace {

// Owned by Impl::windows through a unique_ptr, so its address stays fixed while the map changes
// and can serve as the data pointer of the signal handlers. The two widget pointers are borrowed
// from GTK; on_destroy deletes the struct.
struct Window {
  App::Impl* impl;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

std::string quoted(std::string_view s) {
  std::string out(1, '"');
  out.append(s);
  out.push_back('"');
  return out;
}

}  // namespace

// State behind App. Apart from the set-up before run(), the windows and the GTK objects are used
// from signal handlers, from jobs on the loop, or by run() itself, so code added here has to keep
// to the interface thread too.
struct App::Impl {
  AppConfig config;
  CommandHandler command;
  std::function<void()> ready;
  std::function<void(std::vector<std::string>, std::string)> second_start;
  std::function<bool(const std::string&)> close_request;

  // Shared with every Reply state and passed to the tray, so an answer given after the App is gone
  // still has a loop object to post to.
  std::shared_ptr<detail::Loop> loop = std::make_shared<detail::Loop>();
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  // std::less<> lets find() look up a string_view without building a string first.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  std::vector<std::string> arguments;
  bool automation = false;  // started by a WebDriver with "--automation"
  bool ready_done = false;
  // Tells run() to return exit_code instead of the status that g_application_run gives.
  bool quit_called = false;
  int exit_code = 0;

  // Either pointer may still be null: app until run() gets past its identifier check, and context
  // in a process that only handed its arguments to the running instance, since startup isn't
  // emitted there.
  ~Impl() {
    if (context) g_object_unref(context);
    if (app) g_object_unref(app);
  }

  // The pointer is good only until the window is destroyed, so look the label up again in each job
  // rather than keeping the result.
  Window* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  void become_ready() {
    if (ready_done) return;
    // Set before the handler is called, so that an activate or command-line signal arriving while
    // it runs can't call it a second time.
    ready_done = true;
    if (ready) ready();
  }

  // -- the asset scheme ---------------------------------------------------------------
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    Served served;
    served.mime = "text/plain; charset=utf-8";
    served.body = "not found";
    if (self->config.assets && uri.starts_with(asset_origin) && uri.size() > asset_origin.size() &&
        uri[asset_origin.size()] == '/')
      served = serve_asset(*self->config.assets, uri.substr(asset_origin.size()));

    // g_bytes_new copies the body, which matters because WebKit can go on reading the stream after
    // this function has returned and served is gone.
    GBytes* bytes = g_bytes_new(served.body.data(), served.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(served.body.size()));
    const char* reason = served.status == 200   ? "OK"
                         : served.status == 404 ? "Not Found"
                                                : "Internal Server Error";
    webkit_uri_scheme_response_set_status(response, served.status, reason);
    webkit_uri_scheme_response_set_content_type(response, served.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served.mime.c_str());
    // The policy and the header after it are added whatever the status, so a 404 or 500 answer
    // carries them like a page does.
    soup_message_headers_append(headers, "Content-Security-Policy", self->config.csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // -- automation ---------------------------------------------------------------------
  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    Window* main = self->find("main");
    // WebKit accepts only a view created with "is-controlled-by-automation" set, which make_window
    // does when run() has turned automation on.
    return main ? main->view : nullptr;
  }
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, g_get_prgname() ? g_get_prgname() : "webview");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
  }

  // -- application signals ------------------------------------------------------------
  static void on_startup(GApplication*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Startup comes before command-line and activate, so the context and its scheme are in place
    // by the time the ready handler asks for a window.
    self->context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(self->context, "app", on_scheme_request, self, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->context);
    // A secure context for the page (crypto, clipboard) and same-origin fetches of its files.
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    if (self->config.automation_allowed) {
      webkit_web_context_set_automation_allowed(self->context, TRUE);
      g_signal_connect(self->context, "automation-started", G_CALLBACK(on_automation_started),
                       self);
    }
  }

  static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The primary instance receives this signal for its own start and for later ones. Its own
    // start is the one that isn't remote and only triggers the ready handler; the value returned
    // for a remote line becomes the exit code of that other process.
    if (!g_application_command_line_get_is_remote(line)) {
      self->become_ready();
      return 0;
    }
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    // Copied into strings first, because the argument vector is ours to free and is released on
    // the next line.
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const char* cwd = g_application_command_line_get_cwd(line);
    if (self->second_start) self->second_start(std::move(args), cwd ? cwd : "");
    return 0;
  }

  static void on_activate(GApplication*, gpointer data) {
    static_cast<Impl*>(data)->become_ready();
  }

  // -- windows ------------------------------------------------------------------------
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // TRUE stops GTK from destroying the window. Without a handler the answer is FALSE and the
    // window closes.
    return w->impl->close_request && w->impl->close_request(w->label) ? TRUE : FALSE;
  }
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Copied because erase() destroys the Window that holds the label while it is still working
    // with its argument. w is dangling after the erase.
    std::string label = w->label;
    w->impl->windows.erase(label);  // deletes w
  }
  // The window shows our pages only: anything else goes nowhere.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    // FALSE leaves the decision to WebKit's default handling, here for other decision types and
    // below for our own pages. TRUE means that it has been settled here.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The same test as in on_scheme_request: the origin must be followed by a slash, so a longer
    // host name that merely begins like ours doesn't match.
    bool ours = uri.starts_with(asset_origin) && uri.size() > asset_origin.size() &&
                uri[asset_origin.size()] == '/';
    if (ours) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto state = std::make_shared<Reply::State>();
    state->loop = w->impl->loop;
    // WebKit's own references may end with this call, but the command can answer much later and
    // from another thread, so the state takes its own.
    state->reply = webkit_script_message_reply_ref(reply);
    state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    Reply answer(state);
    // From here only Reply copies keep the state alive. If the handler keeps none and doesn't
    // answer, the state dies when this function returns and the promise is rejected.
    state.reset();

    // Reads a member only when it is a JavaScript string. A missing one, a number or an object
    // gives nullopt, so args has to arrive as JSON text: "{}" is accepted, a plain {} is rejected.
    auto text_of = [&](const char* member) -> std::optional<std::string> {
      if (!jsc_value_is_object(value)) return std::nullopt;
      JSCValue* field = jsc_value_object_get_property(value, member);
      std::optional<std::string> out;
      if (jsc_value_is_string(field)) {
        gchar* s = jsc_value_to_string(field);
        out = s;
        g_free(s);
      }
      g_object_unref(field);
      return out;
    };
    auto name = text_of("name");
    auto args = text_of("args");
    if (!name || !args) {
      answer.reject("a command needs a name and its arguments");
      // TRUE tells WebKit that the reply is taken care of, whether it has been sent already or
      // comes later.
      return TRUE;
    }
    if (!w->impl->command) {
      answer.reject("no command handler");
      return TRUE;
    }
    // An exception must not unwind through the C frames of the signal emission, so it becomes the
    // promise's error. If the handler had already answered before throwing, this rejection is
    // ignored.
    try {
      w->impl->command(w->label, std::move(*name), std::move(*args), answer);
    } catch (const std::exception& e) {
      answer.reject(e.what());
    }
    return TRUE;
  }

  // Builds, registers and shows one window on the interface thread; returns error text, or nullopt
  // on success. The checks come before anything is created, so a refused call leaves nothing to
  // undo.
  std::optional<std::string> make_window(const WindowOptions& options) {
    if (options.label.empty()) return "a window needs a label";
    if (find(options.label))
      return "a window labelled " + quoted(options.label) + " already exists";
    if (!app || !context) return std::string("the application isn't running");

    auto owned = std::make_unique<Window>();
    Window* w = owned.get();
    w->impl = this;
    w->label = options.label;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected into the top frame only, so a page inside an iframe doesn't get the bridge object
    // from this script.
    WebKitUserScript* script =
        webkit_user_script_new(detail::bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Connected before the handler name is registered, so that no message can arrive while nobody
    // listens. The detail after "::" limits the signal to messages sent to this handler.
    g_signal_connect(
        content,
        (std::string("script-message-with-reply-received::") + detail::bridge_handler).c_str(),
        G_CALLBACK(on_script_message), w);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, detail::bridge_handler, nullptr);

    // The page is the program's own: it may start sound before anyone has touched the window,
    // as a call ringing in a window nobody has clicked since the start must.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    // These properties can be given only at construction, hence g_object_new with all of them at
    // once. The view takes its own references to the policies and the content manager, so ours are
    // dropped right after.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                           "user-content-manager", content, "website-policies",
                                           policies, "is-controlled-by-automation",
                                           automation ? TRUE : FALSE, nullptr));
    g_object_unref(policies);
    g_object_unref(content);
    // The page copies codes and handles to the clipboard.
    webkit_settings_set_javascript_can_access_clipboard(webkit_web_view_get_settings(w->view),
                                                        TRUE);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    // The page (or a WebDriver ending its session) closing the view closes its window.
    g_signal_connect(w->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                       // Destroys the window directly, without a delete-event, so the
                       // close-request handler isn't asked. on_destroy still runs and removes the
                       // Window.
                       gtk_widget_destroy(static_cast<Window*>(data)->window);
                     }),
                     w);

    // Tying the window to the application keeps the event loop running while it exists; the loop
    // ends once the last such window is gone.
    w->window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(w->window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), options.width, options.height);
    // One minimum is enough to set the hint; the other then goes in as given, 0 by default.
    if (options.min_width > 0 || options.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = options.min_width;
      hints.min_height = options.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
    // Moving the unique_ptr doesn't move the Window, so w, already given to the signal handlers,
    // stays valid. From here on_destroy finds the entry and frees it.
    windows.emplace(options.label, std::move(owned));

    std::string_view page = options.page;
    while (page.starts_with('/')) page.remove_prefix(1);
    webkit_web_view_load_uri(w->view,
                             (std::string(asset_origin) + "/" + std::string(page)).c_str());
    gtk_widget_show_all(w->window);
    return std::nullopt;
  }

  // Event and payload travel as arguments of the script function, not as part of its source, so
  // quotes and backslashes in them need no escaping. Both must be valid UTF-8 for
  // g_variant_new_string, which emit() and emit_to() check first. No callback is given, so a
  // payload that JSON.parse refuses goes unreported.
  void emit_into(Window& w, std::string_view event, const std::string& payload) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "event",
                          g_variant_new_string(std::string(event).c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(
        w.view, "if (window.__corvane) window.__corvane._emit(event, JSON.parse(payload));", -1,
        g_variant_builder_end(&builder), nullptr, nullptr, nullptr, nullptr, nullptr);
  }
};

// Only stores the configuration; no GTK object exists until run().
App::App(AppConfig config) : impl_(std::make_unique<Impl>()) { impl_->config = std::move(config); }
App::~App() = default;

void App::on_command(CommandHandler handler) { impl_->command = std::move(handler); }
void App::on_ready(std::function<void()> f) { impl_->ready = std::move(f); }
void App::on_second_start(std::function<void(std::vector<std::string>, std::string)> f) {
  impl_->second_start = std::move(f);
}
void App::on_close_request(std::function<bool(const std::string&)> prevent) {
  impl_->close_request = std::move(prevent);
}

int App::run(int argc, char** argv) {
  auto& self = *impl_;
  // Kept for relaunch(), which starts the program again with these same strings.
  self.arguments.assign(argv, argv + argc);
  // Starts at 1 to skip the program name. The argument alone isn't enough: automation stays off
  // unless the configuration allows it too.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation")
      self.automation = self.config.automation_allowed;
  // Checked here because gtk_application_new gives no application for an invalid identifier, and
  // the signal connections below need one.
  if (!g_application_id_is_valid(self.config.app_id.c_str())) {
    std::fprintf(stderr, "not a valid application identifier: %s\n", self.config.app_id.c_str());
    return 1;
  }
  // Handling the command line is what brings a later start's arguments to the running instance.
  // With G_APPLICATION_NON_UNIQUE no running instance is looked for, so each start becomes its own
  // primary.
  auto flags =
      static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                     (self.config.single_instance ? 0 : G_APPLICATION_NON_UNIQUE));
  self.app = gtk_application_new(self.config.app_id.c_str(), flags);
  g_signal_connect(self.app, "startup", G_CALLBACK(Impl::on_startup), &self);
  g_signal_connect(self.app, "command-line", G_CALLBACK(Impl::on_command_line), &self);
  g_signal_connect(self.app, "activate", G_CALLBACK(Impl::on_activate), &self);

  self.loop->start();
  // Blocks until the event loop ends, or returns at once with the primary's answer when another
  // instance took the arguments. The loop below terminates because destroying a window runs
  // on_destroy, which erases that entry from the map.
  int status = g_application_run(G_APPLICATION(self.app), argc, argv);
  // Windows still open after a quit go now, so their web processes end with us.
  while (!self.windows.empty()) gtk_widget_destroy(self.windows.begin()->second->window);
  self.loop->finish();
  return self.quit_called ? self.exit_code : status;
}

void App::post(std::function<void()> f) { impl_->loop->post(std::move(f)); }

std::optional<std::string> App::create_window(const WindowOptions& options) {
  // The second argument of call() is the answer for when the job can't be run, so the caller gets
  // error text instead of waiting.
  return impl_->loop->call<std::optional<std::string>>(
      [this, options] { return impl_->make_window(options); },
      std::optional<std::string>("the application isn't running"));
}

bool App::has_window(std::string_view label) {
  return impl_->loop->call<bool>(
      [this, l = std::string(label)] { return impl_->find(l) != nullptr; }, false);
}

std::optional<std::string> App::focus_window(std::string_view label) {
  return impl_->loop->call<std::optional<std::string>>(
      [this, l = std::string(label)]() -> std::optional<std::string> {
        Window* w = impl_->find(l);
        if (!w) return "no window labelled " + quoted(l);
        gtk_window_present(GTK_WINDOW(w->window));
        return std::nullopt;
      },
      std::optional<std::string>("the application isn't running"));
}

void App::show_window(std::string_view label) {
  // The label is copied because the caller's view may be gone when the job runs. The window is
  // looked up inside the job, since it may close in between; then nothing happens.
  impl_->loop->post([this, l = std::string(label)] {
    if (Window* w = impl_->find(l)) {
      gtk_window_deiconify(GTK_WINDOW(w->window));
      gtk_widget_show(w->window);
      gtk_window_present(GTK_WINDOW(w->window));
    }
  });
}

void App::hide_window(std::string_view label) {
  impl_->loop->post([this, l = std::string(label)] {
    if (Window* w = impl_->find(l)) gtk_widget_hide(w->window);
  });
}

void App::set_title(std::string_view label, const std::string& title) {
  impl_->loop->post([this, l = std::string(label), title] {
    if (Window* w = impl_->find(l)) gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
  });
}

void App::emit(std::string_view event, std::string payload_json) {
  // With a length given, g_utf8_validate also refuses embedded NUL bytes, so the c_str() calls in
  // emit_into can't cut the text short.
  if (!g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr) ||
      !g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr))
    return;  // not text: no page could read it
  impl_->loop->post([this, e = std::string(event), p = std::move(payload_json)] {
    // The script call only starts the work and returns, so no page code can change the map during
    // this loop.
    for (auto& [label, w] : impl_->windows) impl_->emit_into(*w, e, p);
  });
}

void App::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
  if (!g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr) ||
      !g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr))
    return;
  impl_->loop->post(
      [this, l = std::string(label), e = std::string(event), p = std::move(payload_json)] {
        if (Window* w = impl_->find(l)) impl_->emit_into(*w, e, p);
      });
}

namespace {

using SaveAnswer = std::shared_ptr<std::promise<std::optional<std::string>>>;

// Whether the desktop portal runs or can be started on the session bus. The program asks
// GTK to use the portal for its file dialogs; where there is none, the portal request fails
// only after the call has returned, no dialog ever shows, and the save would wait for an
// answer that never comes.
bool portal_reachable() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  // Returns null on an error, on a reply of another type or after 2000 ms, and the callers below
  // take null as not found. Two unanswered calls can therefore hold the calling thread for about 4
  // seconds.
  auto ask = [bus](const char* method, GVariant* args, const GVariantType* type) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, args, type,
                                       G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  };
  const char* portal = "org.freedesktop.portal.Desktop";
  bool found = false;
  if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", portal), G_VARIANT_TYPE("(b)"))) {
    // g_variant_get writes a whole gboolean, which is an int; passing the address of the one-byte
    // bool would overwrite its neighbours.
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    found = has;
    g_variant_unref(owned);
  }
  // A portal that isn't running yet still counts if the bus can start it on demand.
  if (!found) {
    if (GVariant* names = ask("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"))) {
      GVariantIter* iter = nullptr;
      g_variant_get(names, "(as)", &iter);
      const gchar* name = nullptr;
      while (!found && g_variant_iter_loop(iter, "&s", &name)) found = g_strcmp0(name, portal) == 0;
      g_variant_iter_free(iter);
      g_variant_unref(names);
    }
  }
  g_object_unref(bus);
  return found;
}

// Hands the file the user chose (none for a cancel) to the waiting caller, once.
void answer_save(const SaveAnswer& answer, GtkFileChooser* chooser, gint response) {
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    // Null when the choice has no local path; the caller then gets nullopt, the same as for a
    // cancel.
    if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      path = name;
      g_free(name);
    }
  }
  try {
    answer->set_value(std::move(path));
  } catch (const std::future_error&) {  // answered already
  }
}

// Runs when the signal connection is dropped. It deletes the heap copy of the shared pointer, and
// the promise itself lives on while others hold it.
void free_save_answer(gpointer data, GClosure*) { delete static_cast<SaveAnswer*>(data); }

void prepare_chooser(GtkFileChooser* chooser, const std::string& suggested_name,
                     const std::optional<std::string>& folder) {
  // The chooser asks before an existing file is chosen, so the path returned may name a file the
  // user has agreed to replace.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
  if (folder) gtk_file_chooser_set_current_folder(chooser, folder->c_str());
}

}  // namespace

std::optional<std::string> App::save_dialog(const std::string& suggested_name,
                                            const std::optional<std::string>& folder) {
  auto& loop = *impl_->loop;
  if (loop.on_ui_thread()) {
    // Waiting here would stop the very loop the dialog needs.
    std::fprintf(stderr, "save_dialog called on the interface thread; answering cancel\n");
    return std::nullopt;
  }
  // Shared because a std::function has to be copyable and a promise isn't; the caller, the queued
  // job and the response handler each hold a pointer to the same one.
  auto chosen = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = chosen->get_future();
  // Asked here, off the interface thread, so that a slow bus never holds the window up.
  const bool portal = portal_reachable();
  bool queued = loop.post([this, chosen, suggested_name, folder, portal] {
    Window* main = impl_->find("main");
    // Without a window "main" the dialog simply has no parent.
    GtkWindow* parent = main ? GTK_WINDOW(main->window) : nullptr;
    if (portal) {
      // A native dialog isn't a widget, so nothing in GTK keeps it alive: the reference made here
      // lasts until the response handler drops it.
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          "Save", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
      prepare_chooser(GTK_FILE_CHOOSER(dialog), suggested_name, folder);
      g_signal_connect_data(
          dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
            answer_save(*static_cast<SaveAnswer*>(data), GTK_FILE_CHOOSER(d), response);
            g_object_unref(d);
          }),
          new SaveAnswer(chosen), free_save_answer, G_CONNECT_DEFAULT);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
      return;
    }
    // Without a portal GTK draws the chooser itself. This one is a toplevel widget that GTK owns,
    // so it is ended with gtk_widget_destroy, not with an unref.
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new("Save", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    prepare_chooser(GTK_FILE_CHOOSER(dialog), suggested_name, folder);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          answer_save(*static_cast<SaveAnswer*>(data), GTK_FILE_CHOOSER(d), response);
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        new SaveAnswer(chosen), free_save_answer, G_CONNECT_DEFAULT);
    gtk_widget_show(dialog);
  });
  // If the job wasn't queued no dialog will ever set the promise, so this answers as a cancel
  // instead of waiting.
  if (!queued) return std::nullopt;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

std::unique_ptr<Tray> App::create_tray(const TrayOptions& wanted) {
  return detail::make_tray(impl_->loop, wanted);
}

void App::open_uri(const std::string& uri) {
  impl_->loop->post([uri] {
    GError* error = nullptr;
    // The caller has long returned when this runs, so a failure is only printed.
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::fprintf(stderr, "couldn't open %s: %s\n", uri.c_str(), error ? error->message : "?");
      g_clear_error(&error);
    }
  });
}

void App::relaunch() {
  std::vector<char*> argv;
  // The pointers refer to the stored strings without copying them, so arguments must stay
  // untouched until execv, which also needs the null at the end.
  for (auto& a : impl_->arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  // Reached only when execv failed, since a successful call doesn't return. _Exit then ends the
  // process without running destructors or exit handlers.
  std::perror("couldn't restart the program");
  std::_Exit(1);
}

void App::quit(int code) {
  impl_->loop->post([this, code] {
    // g_application_quit takes no exit code, so the two fields carry it over to the end of run().
    impl_->quit_called = true;
    impl_->exit_code = code;
    g_application_quit(G_APPLICATION(impl_->app));
  });
}

}  // namespace webview
