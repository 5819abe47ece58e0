/*
 * Plays the panel side of a tray on two bus connections: a background thread dispatches one and
 * answers the item's calls there, while the caller's thread sends menu requests on the other. The
 * registration handler leaves the sender and its argument in a record guarded by a mutex.
 * wait_for_menu polls that record, then asks the item for its menu's object path, and the
 * resulting address is what the layout read and the click need. The free functions at the end do
 * the message work on whichever connection they are given.
 */
#include "tests/support/desktop/tray_host.h"

#include <stdexcept>
#include <string_view>

#include "tests/support/desktop/desktop.h"

namespace corvane::test {

// The order matters: the filter is in place before the name can draw calls, and the thread starts
// last. If the name is taken, the throw therefore leaves no running thread behind, whose
// destruction unjoined would end the process.
TrayHost::TrayHost(const std::string& bus_address) : watcher_(bus_address), caller_(bus_address) {
  dbus_connection_add_filter(watcher_.get(), &TrayHost::filter, this, nullptr);
  if (!watcher_.own("org.kde.StatusNotifierWatcher")) {
    throw std::runtime_error("the status notifier watcher's name is taken");
  }
  thread_ = std::thread([this] {
    // The 50 ms limit bounds how long one round blocks before stop_ is looked at again. The loop
    // also ends when the connection is lost, since the call then returns false.
    while (!stop_ && dbus_connection_read_write_dispatch(watcher_.get(), 50)) {
    }
  });
}

TrayHost::~TrayHost() {
  // Must come before the join, which would otherwise wait for as long as the bus stays connected.
  // The connections are members and outlive this body, so the thread is gone before they are.
  stop_ = true;
  thread_.join();
}

// Answers a copy made under the lock, because the dispatching thread may replace the record at any
// moment.
std::optional<std::pair<std::string, std::string>> TrayHost::item() {
  std::lock_guard lock(mutex_);
  return item_;
}

// Answers nullopt in two cases: no item registered in time, or one did but its menu path stayed
// empty. The registration seen first is kept, so a later one doesn't change the address halfway.
std::optional<TrayHost::MenuAddress> TrayHost::wait_for_menu() {
  std::optional<std::pair<std::string, std::string>> registered;
  if (!wait_until([&] { return (registered = item()).has_value(); })) return std::nullopt;
  const std::string& sender = registered->first;
  const std::string& arg = registered->second;
  // An item registers either its bus name or its object path (then it is the sender's).
  MenuAddress at;
  // From sender ":1.7", the argument "/a/item" gives service ":1.7" and path "/a/item"; the
  // argument "org.x.Item" gives that name and the path "/StatusNotifierItem".
  at.service = arg.starts_with('/') ? sender : arg;
  const std::string item_path = arg.starts_with('/') ? arg : "/StatusNotifierItem";
  // An item may register before it can answer for its menu, so an empty path means another try.
  // The wait's own result isn't needed: the path tells the outcome.
  wait_until([&] {
    at.path =
        object_path_property(caller_, at.service, item_path, "org.kde.StatusNotifierItem", "Menu");
    return !at.path.empty();
  });
  if (at.path.empty()) return std::nullopt;
  return at;
}

TrayMenu TrayHost::menu(const MenuAddress& at) {
  return read_tray_menu(caller_, at.service, at.path);
}

void TrayHost::click(const MenuAddress& at, std::int32_t id) {
  click_tray_entry(caller_, at.service, at.path, id);
}

// Runs on the dispatching thread. Each method call that gets here is answered exactly once and
// consumed; signals and replies are left to libdbus.
DBusHandlerResult TrayHost::filter(DBusConnection* conn, DBusMessage* msg, void* data) {
  auto* self = static_cast<TrayHost*>(data);
  if (dbus_message_get_type(msg) != DBUS_MESSAGE_TYPE_METHOD_CALL) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  DBusMessage* reply = nullptr;
  if (dbus_message_is_method_call(msg, "org.kde.StatusNotifierWatcher",
                                  "RegisterStatusNotifierItem")) {
    // The argument stays "" when the message carries no string, and the registration is recorded
    // all the same. The text belongs to the message, so it is copied into item_.
    const char* arg = "";
    DBusError err;
    dbus_error_init(&err);
    dbus_message_get_args(msg, &err, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID);
    dbus_error_free(&err);
    {
      std::lock_guard lock(self->mutex_);
      self->item_ = std::make_pair(std::string(dbus_message_get_sender(msg)), std::string(arg));
    }
    reply = dbus_message_new_method_return(msg);
  } else if (dbus_message_is_method_call(msg, "org.freedesktop.DBus.Properties", "Get")) {
    const char* iface = "";
    const char* name = "";
    DBusError err;
    dbus_error_init(&err);
    dbus_message_get_args(msg, &err, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name,
                          DBUS_TYPE_INVALID);
    dbus_error_free(&err);
    // The interface is read only to reach the second argument: the property's name alone decides
    // the answer.
    std::string prop = name;
    reply = dbus_message_new_method_return(msg);
    DBusMessageIter it, variant;
    dbus_message_iter_init_append(reply, &it);
    if (prop == "IsStatusNotifierHostRegistered") {
      // libdbus reads a boolean as a 32-bit dbus_bool_t, so a C++ bool must not be passed here.
      dbus_bool_t yes = true;
      dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "b", &variant);
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &yes);
    } else {
      dbus_int32_t zero = 0;
      dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "i", &variant);
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &zero);
    }
    dbus_message_iter_close_container(&it, &variant);
  } else {
    // An error reply lets the caller fail at once instead of waiting for its timeout.
    reply = dbus_message_new_error(msg, DBUS_ERROR_UNKNOWN_METHOD, "not in this test");
  }
  // The connection takes its own reference to the reply, so ours is dropped right after.
  dbus_connection_send(conn, reply, nullptr);
  dbus_message_unref(reply);
  return DBUS_HANDLER_RESULT_HANDLED;
}

namespace {

// Expects an iterator on a struct of id, property dictionary and children. The tree is flattened
// depth first: submenu entries land beside their parents, and of two equal labels the later one
// wins. An entry without a label isn't recorded, but its children still are.
void read_layout(DBusMessageIter* node, TrayMenu& out) {
  DBusMessageIter fields, props, children;
  dbus_message_iter_recurse(node, &fields);
  TrayMenuEntry item;
  dbus_message_iter_get_basic(&fields, &item.id);
  dbus_message_iter_next(&fields);
  std::string label;
  dbus_message_iter_recurse(&fields, &props);
  while (dbus_message_iter_get_arg_type(&props) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry, value;
    dbus_message_iter_recurse(&props, &entry);
    const char* key = "";
    dbus_message_iter_get_basic(&entry, &key);
    dbus_message_iter_next(&entry);
    dbus_message_iter_recurse(&entry, &value);
    // The type is checked before the read because libdbus writes whatever type the message holds
    // through the pointer it gets.
    if (std::string_view(key) == "label" &&
        dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_STRING) {
      const char* s = "";
      dbus_message_iter_get_basic(&value, &s);
      label = s;
    } else if (std::string_view(key) == "toggle-state" &&
               dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_INT32) {
      dbus_message_iter_get_basic(&value, &item.toggle);
    }
    dbus_message_iter_next(&props);
  }
  if (!label.empty()) out[label] = item;
  dbus_message_iter_next(&fields);
  dbus_message_iter_recurse(&fields, &children);
  while (dbus_message_iter_get_arg_type(&children) == DBUS_TYPE_VARIANT) {
    DBusMessageIter child;
    // Each child is the same struct wrapped in a variant; this step removes the wrapping so the
    // recursion starts on the struct.
    dbus_message_iter_recurse(&children, &child);
    read_layout(&child, out);
    dbus_message_iter_next(&children);
  }
}

}  // namespace

TrayMenu read_tray_menu(BusClient& bus, const std::string& service, const std::string& path) {
  TrayMenu items;
  DBusMessage* msg = dbus_message_new_method_call(service.c_str(), path.c_str(),
                                                  "com.canonical.dbusmenu", "GetLayout");
  // In the dbusmenu protocol parent 0 is the root and depth -1 means all levels; the empty name
  // list below asks for every property.
  dbus_int32_t parent = 0, depth = -1;
  DBusMessageIter it, names;
  dbus_message_iter_init_append(msg, &it);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &parent);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &depth);
  dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &names);
  dbus_message_iter_close_container(&it, &names);
  DBusMessage* reply = bus.call(msg);
  dbus_message_unref(msg);
  if (!reply) return items;
  DBusMessageIter r;
  if (dbus_message_iter_init(reply, &r)) {
    dbus_message_iter_next(&r);  // the revision
    if (dbus_message_iter_get_arg_type(&r) == DBUS_TYPE_STRUCT) read_layout(&r, items);
  }
  dbus_message_unref(reply);
  return items;
}

// The event carries the id, the event's name, a variant that is only a filler here, and a
// timestamp. The reply's content is ignored, so a caller learns of the click from its effect.
void click_tray_entry(BusClient& bus, const std::string& service, const std::string& path,
                      std::int32_t id) {
  DBusMessage* msg = dbus_message_new_method_call(service.c_str(), path.c_str(),
                                                  "com.canonical.dbusmenu", "Event");
  DBusMessageIter it, variant;
  dbus_message_iter_init_append(msg, &it);
  const char* clicked = "clicked";
  dbus_int32_t zero = 0;
  dbus_uint32_t time = 0;
  dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &id);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &clicked);
  dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "i", &variant);
  dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &zero);
  dbus_message_iter_close_container(&it, &variant);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &time);
  DBusMessage* reply = bus.call(msg);
  dbus_message_unref(msg);
  if (reply) dbus_message_unref(reply);
}

std::string object_path_property(BusClient& bus, const std::string& service,
                                 const std::string& path, const char* iface, const char* name) {
  DBusMessage* msg = dbus_message_new_method_call(service.c_str(), path.c_str(),
                                                  "org.freedesktop.DBus.Properties", "Get");
  dbus_message_append_args(msg, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name,
                           DBUS_TYPE_INVALID);
  DBusMessage* reply = bus.call(msg);
  dbus_message_unref(msg);
  std::string out;
  if (reply) {
    DBusMessageIter it, variant;
    dbus_message_iter_init(reply, &it);
    dbus_message_iter_recurse(&it, &variant);
    // Only a value typed as an object path counts: a plain string gives "", just as no reply does,
    // and wait_for_menu takes that as a reason to ask again.
    if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_OBJECT_PATH) {
      const char* p = "";
      dbus_message_iter_get_basic(&variant, &p);
      out = p;
    }
    dbus_message_unref(reply);
  }
  return out;
}

}  // namespace corvane::test
