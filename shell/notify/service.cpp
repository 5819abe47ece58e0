// The notification thread: the only user of its bus connection and of the id map.
//
// A chat has one notification at a time. The first message shows it; later ones replace it
// (replaces-id = the id the service gave it) with the count of messages it now stands for.
// Once the user clicks it or the service closes it, the chat's next message starts afresh.
#include <dbus/dbus.h>

#include <cstdint>
#include <cstdio>
#include <map>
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

// A notification the service showed for us.
struct Shown {
  NotifyTarget target;
  // The serial of the service's answer that last showed it. A service may close a notification
  // just before it takes our replacement of it, which brings it back under the same id; the
  // close then comes with an earlier serial and is about what was replaced.
  dbus_uint32_t serial = 0;
};

// The notification of one chat, for replacing it.
struct ChatNotification {
  std::uint32_t id = 0;
  std::uint64_t count = 0;  // the messages it stands for
};

// What the two signal handlers share with the loop; all of it lives on this thread.
struct Listener {
  lib::Host& host;
  std::unordered_map<std::uint32_t, Shown> ids;
  std::map<ChatSlot, ChatNotification> chats;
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
  l.chats.clear();
}

// The chat's next message is a new notification, no longer a replacement of `id`.
void forget_chat(Listener& l, std::uint32_t id, const NotifyTarget& target) {
  auto slot = chat_slot(target);
  if (!slot) return;
  auto it = l.chats.find(*slot);
  if (it != l.chats.end() && it->second.id == id) l.chats.erase(it);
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
  if (it == l.ids.end()) return;
  // The entry stays: the service may report more clicks until it closes the notification.
  // The chat's count starts again, though: the user has seen what it said.
  NotifyTarget target = it->second.target;
  forget_chat(l, id, target);
  on_click(l.host, std::move(target));
}

void on_closed(Listener& l, DBusMessage* msg) {
  BusError err;
  dbus_uint32_t id = 0, reason = 0;
  if (!dbus_message_get_args(msg, &err.e, DBUS_TYPE_UINT32, &id, DBUS_TYPE_UINT32, &reason,
                             DBUS_TYPE_INVALID)) {
    return;
  }
  auto it = l.ids.find(id);
  if (it == l.ids.end() || dbus_message_get_serial(msg) < it->second.serial) return;
  forget_chat(l, id, it->second.target);
  l.ids.erase(it);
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

// The "Notify" call of one request: app name, replaces-id (0 for a new notification), icon,
// summary, body, the one "default" action, the hints, the service's own expiry.
bool build_notify(DBusMessage* msg, dbus_uint32_t replaces, const std::string& title,
                  const std::string& body, bool silent) {
  DBusMessageIter it, actions, hints;
  dbus_message_iter_init_append(msg, &it);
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

// Whether a call failed because its destination has left the bus.
bool destination_gone(const BusError& err) {
  return dbus_error_has_name(&err.e, DBUS_ERROR_SERVICE_UNKNOWN) ||
         dbus_error_has_name(&err.e, DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// Shows one request, replacing its chat's notification when there is one; the error text when
// it couldn't be shown.
std::optional<std::string> show(DBusConnection* conn, Listener& l, bool markup,
                                NotificationRequest request) {
  // The bus refuses (and its library aborts on) text that isn't UTF-8, so it is checked here
  // rather than trusted to whoever wrote the request.
  if (!dbus_validate_utf8(request.title.c_str(), nullptr) ||
      !dbus_validate_utf8(request.body.c_str(), nullptr)) {
    return "the text isn't valid UTF-8";
  }
  const std::optional<ChatSlot> slot = chat_slot(request.target);
  ChatNotification chat;
  if (slot) {
    if (auto it = l.chats.find(*slot); it != l.chats.end()) chat = it->second;
  }
  for (;;) {
    const std::uint64_t count = chat.count + request.count;
    const std::string body =
        prepare_body(count > 1 ? std::to_string(count) + " new messages" : request.body, markup);
    // A replacement goes to the instance of the service that gave the id: one that has ended
    // took its notifications along, and in its successor the id may be another program's.
    const char* destination = chat.id != 0 ? l.owner.c_str() : kService;
    MessageRef call(dbus_message_new_method_call(destination, kPath, kInterface, "Notify"));
    if (!call.m || !build_notify(call.m, chat.id, request.title, body, request.silent)) {
      return "out of memory";
    }
    BusError err;
    MessageRef reply(
        dbus_connection_send_with_reply_and_block(conn, call.m, kReplyTimeoutMs, &err.e));
    if (!reply.m && chat.id != 0 && destination_gone(err)) {
      l.owner.clear();
      l.ids.clear();
      l.chats.clear();
      chat = {};
      continue;  // once more, as a new notification of whoever serves the name now
    }
    if (!reply.m) return err.text();
    dbus_uint32_t id = 0;
    if (!dbus_message_get_args(reply.m, &err.e, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID)) {
      return err.text();
    }
    remember_owner(l, reply.m);
    // A service that no longer had the old one may show the replacement under a new id.
    if (chat.id != 0 && id != chat.id) l.ids.erase(chat.id);
    l.ids.insert_or_assign(id, Shown{request.target, dbus_message_get_serial(reply.m)});
    if (slot) l.chats.insert_or_assign(*slot, ChatNotification{id, count});
    return std::nullopt;
  }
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

  Listener listener{host, {}, {}, {}};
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
    // Clicks and closes that came in while the last call waited for its answer go first, so
    // that a chat whose notification is gone starts afresh rather than replacing it.
    while (dbus_connection_dispatch(conn) == DBUS_DISPATCH_DATA_REMAINS) {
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
