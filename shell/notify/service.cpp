// The notification thread: the only user of its bus connection and of the id map.
#include <dbus/dbus.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "shell/notify/channel.h"
#include "shell/tray/session_bus.h"

namespace corvane::shell::notify::detail {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr int kReplyTimeoutMs = 5000;
constexpr int kReadTimeoutMs = 200;

struct BusError {
  DBusError e;
  BusError() { dbus_error_init(&e); }
  ~BusError() { dbus_error_free(&e); }
  bool set() const { return dbus_error_is_set(&e); }
  std::string text() const { return set() && e.message ? e.message : "unknown bus error"; }
};

struct MessageRef {
  DBusMessage* m;
  explicit MessageRef(DBusMessage* msg) : m(msg) {}
  ~MessageRef() {
    if (m) dbus_message_unref(m);
  }
  MessageRef(const MessageRef&) = delete;
  MessageRef& operator=(const MessageRef&) = delete;
};

// What the two signal handlers share with the loop; all of it lives on this thread.
struct Listener {
  lib::Host& host;
  std::unordered_map<std::uint32_t, NotifyTarget> ids;
  // The unique bus name of the service that answered our calls. Only it may click or close:
  // any client of the bus can emit a signal that looks like the service's.
  std::string owner;
  bool clicks = false, closes = false;
};

bool from_owner(const Listener& l, DBusMessage* msg) {
  const char* sender = dbus_message_get_sender(msg);
  return sender != nullptr && !l.owner.empty() && l.owner == sender;
}

// A service that answered from another connection is a new instance: it counts its ids
// afresh, so the ids the previous one gave now name other notifications, maybe other
// programs' ones, and are forgotten.
void remember_owner(Listener& l, DBusMessage* reply) {
  const char* sender = dbus_message_get_sender(reply);
  if (sender == nullptr || l.owner == sender) return;
  l.owner = sender;
  l.ids.clear();
}

void on_action_invoked(Listener& l, DBusMessage* msg) {
  BusError err;
  dbus_uint32_t id = 0;
  const char* key = nullptr;
  if (!dbus_message_get_args(msg, &err.e, DBUS_TYPE_UINT32, &id, DBUS_TYPE_STRING, &key,
                             DBUS_TYPE_INVALID)) {
    return;
  }
  if (std::string_view(key) != "default") return;
  auto it = l.ids.find(id);
  // The entry stays: the service may report more clicks until it closes the notification.
  if (it != l.ids.end()) on_click(l.host, it->second);
}

void on_closed(Listener& l, DBusMessage* msg) {
  BusError err;
  dbus_uint32_t id = 0, reason = 0;
  if (!dbus_message_get_args(msg, &err.e, DBUS_TYPE_UINT32, &id, DBUS_TYPE_UINT32, &reason,
                             DBUS_TYPE_INVALID)) {
    return;
  }
  l.ids.erase(id);
}

DBusHandlerResult filter(DBusConnection*, DBusMessage* msg, void* data) {
  auto& l = *static_cast<Listener*>(data);
  if (dbus_message_get_type(msg) != DBUS_MESSAGE_TYPE_SIGNAL ||
      !dbus_message_has_interface(msg, kInterface) || !dbus_message_has_path(msg, kPath)) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  if (!from_owner(l, msg)) return DBUS_HANDLER_RESULT_HANDLED;
  if (l.clicks && dbus_message_has_member(msg, "ActionInvoked")) {
    on_action_invoked(l, msg);
  } else if (l.closes && dbus_message_has_member(msg, "NotificationClosed")) {
    on_closed(l, msg);
  }
  return DBUS_HANDLER_RESULT_HANDLED;
}

std::string match_rule(const char* member) {
  return std::string("type='signal',interface='") + kInterface + "',path='" + kPath + "',member='" +
         member + "'";
}

// Whether the service reads markup in bodies; a failed call means plain bodies.
bool markup_capability(DBusConnection* conn, Listener& l) {
  MessageRef call(dbus_message_new_method_call(kService, kPath, kInterface, "GetCapabilities"));
  if (!call.m) return false;
  BusError err;
  MessageRef reply(
      dbus_connection_send_with_reply_and_block(conn, call.m, kReplyTimeoutMs, &err.e));
  if (!reply.m) return false;
  remember_owner(l, reply.m);
  DBusMessageIter it, list;
  if (!dbus_message_iter_init(reply.m, &it) ||
      dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(&it) != DBUS_TYPE_STRING) {
    return false;
  }
  dbus_message_iter_recurse(&it, &list);
  while (dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRING) {
    const char* cap = nullptr;
    dbus_message_iter_get_basic(&list, &cap);
    if (std::string_view(cap) == "body-markup") return true;
    dbus_message_iter_next(&list);
  }
  return false;
}

bool append_string(DBusMessageIter* it, const std::string& s) {
  const char* p = s.c_str();
  return dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
}

bool append_hint(DBusMessageIter* dict, const char* key, int type, const char* sig,
                 const void* value) {
  DBusMessageIter entry, variant;
  return dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
         dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key) &&
         dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, sig, &variant) &&
         dbus_message_iter_append_basic(&variant, type, value) &&
         dbus_message_iter_close_container(&entry, &variant) &&
         dbus_message_iter_close_container(dict, &entry);
}

// The "Notify" call of one request: app name, replaces-id 0 (every notification is a new
// one), icon, summary, body, the one "default" action, the hints, the service's own expiry.
bool build_notify(DBusMessage* msg, const std::string& title, const std::string& body,
                  bool silent) {
  DBusMessageIter it, actions, hints;
  dbus_message_iter_init_append(msg, &it);
  const dbus_uint32_t replaces = 0;
  const dbus_int32_t expiry = -1;
  const char* desktop_entry = "corvane-chat";
  const char* category = "im.received";
  const dbus_bool_t suppress = true;
  bool ok = append_string(&it, "Corvane") &&
            dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &replaces) &&
            append_string(&it, "corvane-chat") && append_string(&it, title) &&
            append_string(&it, body) &&
            dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &actions) &&
            append_string(&actions, "default") && append_string(&actions, "Open") &&
            dbus_message_iter_close_container(&it, &actions) &&
            dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &hints) &&
            append_hint(&hints, "desktop-entry", DBUS_TYPE_STRING, "s", &desktop_entry) &&
            append_hint(&hints, "category", DBUS_TYPE_STRING, "s", &category) &&
            (!silent || append_hint(&hints, "suppress-sound", DBUS_TYPE_BOOLEAN, "b", &suppress)) &&
            dbus_message_iter_close_container(&it, &hints) &&
            dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &expiry);
  return ok;
}

// Shows one request; the error text when it couldn't be shown.
std::optional<std::string> show(DBusConnection* conn, Listener& l, bool markup,
                                NotificationRequest request) {
  std::string body = prepare_body(std::move(request.body), markup);
  // The bus refuses (and its library aborts on) text that isn't UTF-8, so it is checked here
  // rather than trusted to whoever wrote the request.
  if (!dbus_validate_utf8(request.title.c_str(), nullptr) ||
      !dbus_validate_utf8(body.c_str(), nullptr)) {
    return "the text isn't valid UTF-8";
  }
  MessageRef call(dbus_message_new_method_call(kService, kPath, kInterface, "Notify"));
  if (!call.m || !build_notify(call.m, request.title, body, request.silent)) {
    return "out of memory";
  }
  BusError err;
  MessageRef reply(
      dbus_connection_send_with_reply_and_block(conn, call.m, kReplyTimeoutMs, &err.e));
  if (!reply.m) return err.text();
  dbus_uint32_t id = 0;
  if (!dbus_message_get_args(reply.m, &err.e, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID)) {
    return err.text();
  }
  remember_owner(l, reply.m);
  l.ids.insert_or_assign(id, std::move(request.target));
  return std::nullopt;
}

struct ReceiverGuard {
  Channel& channel;
  ~ReceiverGuard() { channel.close_receiver(); }
};

}  // namespace

std::string prepare_body(std::string body, bool markup) {
  if (!markup) return body;
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void thread_main(lib::Host& host, std::shared_ptr<Channel> channel) {
  ReceiverGuard guard{*channel};
  BusError err;
  DBusConnection* conn = tray::detail::open_session_bus(&err.e);
  if (conn == nullptr) {
    std::fprintf(stderr, "no session bus (%s): no notifications\n", err.text().c_str());
    return;
  }

  Listener listener{host, {}, {}};
  if (!dbus_connection_add_filter(conn, filter, &listener, nullptr)) {
    std::fprintf(stderr, "couldn't listen for notification clicks: out of memory\n");
  } else {
    dbus_bus_add_match(conn, match_rule("ActionInvoked").c_str(), &err.e);
    if (err.set()) {
      std::fprintf(stderr, "couldn't listen for notification clicks: %s\n", err.text().c_str());
      dbus_error_free(&err.e);
    } else {
      listener.clicks = true;
      dbus_bus_add_match(conn, match_rule("NotificationClosed").c_str(), &err.e);
      if (err.set()) {
        std::fprintf(stderr, "couldn't listen for notification clicks: %s\n", err.text().c_str());
        dbus_error_free(&err.e);
      } else {
        listener.closes = true;
      }
    }
  }

  const bool markup = markup_capability(conn, listener);

  for (;;) {
    std::optional<NotificationRequest> request = channel->try_take();
    if (!request) {
      if (!channel->sender_alive()) break;
      // The signal handlers run inside this read, on this thread.
      while (dbus_connection_dispatch(conn) == DBUS_DISPATCH_DATA_REMAINS) {
      }
      bool connected = dbus_connection_read_write(conn, kReadTimeoutMs);
      while (dbus_connection_dispatch(conn) == DBUS_DISPATCH_DATA_REMAINS) {
      }
      if (!connected || !dbus_connection_get_is_connected(conn)) {
        std::fprintf(stderr,
                     "the session bus went away (the connection was closed): no more "
                     "notifications\n");
        break;
      }
      continue;
    }
    if (auto failure = show(conn, listener, markup, std::move(*request))) {
      std::fprintf(stderr, "couldn't show a notification: %s\n", failure->c_str());
    }
  }
  dbus_connection_remove_filter(conn, filter, &listener);
  dbus_connection_close(conn);
  dbus_connection_unref(conn);
}

}  // namespace corvane::shell::notify::detail
