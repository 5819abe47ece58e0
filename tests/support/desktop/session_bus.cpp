/*
 * Talks to a D-Bus session bus through GIO's blocking calls, so a test can query name owners, post
 * notifications, emit a notification signal and keep secrets in the Secret Service. Method calls
 * go through one helper, which turns an error answer into std::runtime_error and hands back a
 * reply that releases itself. SecretService borrows the SessionBus it is given and opens a
 * transfer session in its constructor; storing and fetching name that session's path, and the
 * destructor closes it. The SessionBus must therefore outlive every SecretService built on it.
 */
#include "tests/support/desktop/session_bus.h"

#include <gio/gio.h>

#include <stdexcept>

namespace corvane::test {
namespace {

// Milliseconds, so 60 seconds for each call; a service that never answers ends in an exception
// instead of a hung test.
constexpr int reply_limit_ms = 60'000;

// Drops one reference, so a reply is released on every way out, including an exception thrown
// while it is being read.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Takes ownership of `error`. The message is copied into `text` before the error is freed, because
// the string belongs to it.
[[noreturn]] void fail(const std::string& what, GError* error) {
  std::string text = what + ": " + (error != nullptr ? error->message : "unknown error");
  if (error != nullptr) g_error_free(error);
  throw std::runtime_error(text);
}

}  // namespace

struct SessionBus::Impl {
  GDBusConnection* connection = nullptr;

  // One method call; `parameters` is consumed when floating. Throws on an error answer.
  Variant call(const char* destination, const char* path, const char* interface, const char* method,
               GVariant* parameters, const char* reply_type) {
    GError* error = nullptr;
    // With a `reply_type`, GIO reports an answer of another type as an error, so callers can
    // unpack with a matching format string without checking first. A null type accepts whatever
    // comes back.
    GVariant* answer =
        g_dbus_connection_call_sync(connection, destination, path, interface, method, parameters,
                                    reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, reply_limit_ms, nullptr, &error);
    if (answer == nullptr) fail(std::string(interface) + "." + method, error);
    return Variant(answer);
  }
};

SessionBus::SessionBus(const std::string& address) : impl_(std::make_unique<Impl>()) {
  GError* error = nullptr;
  // Opens a connection of its own rather than GIO's shared one, so two SessionBus objects on one
  // address are separate clients of the bus. The message-bus flag makes GIO send the Hello that a
  // bus expects before any other call.
  impl_->connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (impl_->connection == nullptr) fail("connect to " + address, error);
  // A test's connection closing must never end the test process.
  g_dbus_connection_set_exit_on_close(impl_->connection, FALSE);
}

SessionBus::~SessionBus() {
  if (impl_->connection != nullptr) {
    // Closing is explicit because dropping the reference alone would not end the connection while
    // something else still held one. A failure to close is ignored.
    g_dbus_connection_close_sync(impl_->connection, nullptr, nullptr);
    g_object_unref(impl_->connection);
  }
}

bool SessionBus::name_has_owner(const std::string& name) {
  Variant answer =
      impl_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "NameHasOwner", g_variant_new("(s)", name.c_str()), "(b)");
  // GLib writes a gboolean, which is as wide as an int, through this pointer; a C++ bool would be
  // too small for it.
  gboolean owned = FALSE;
  g_variant_get(answer.get(), "(b)", &owned);
  return owned != FALSE;
}

std::optional<std::string> SessionBus::name_owner(const std::string& name) {
  // The bus answers GetNameOwner for an unowned name with an error, which `call` would throw;
  // asking first turns that ordinary case into nullopt.
  if (!name_has_owner(name)) return std::nullopt;
  Variant answer =
      impl_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "GetNameOwner", g_variant_new("(s)", name.c_str()), "(s)");
  const gchar* owner = nullptr;
  // The & borrows the string from `answer`, so it is copied into the result while the reply is
  // still alive.
  g_variant_get(answer.get(), "(&s)", &owner);
  return std::string(owner);
}

std::uint32_t SessionBus::notify(const std::string& summary, const std::string& body) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Replaced id 0 asks for a new notification, and the timeout -1 leaves the expiry to the daemon.
  // Both builders are still empty, and g_variant_new ends and consumes them.
  Variant answer = impl_->call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications", "Notify",
                               g_variant_new("(susssasa{sv}i)", "test", 0u, "", summary.c_str(),
                                             body.c_str(), &actions, &hints, -1),
                               "(u)");
  guint32 id = 0;
  g_variant_get(answer.get(), "(u)", &id);
  return id;
}

void SessionBus::fake_action_invoked(std::uint32_t id, const std::string& key) {
  GError* error = nullptr;
  // The null destination broadcasts the signal, so it reaches whoever subscribed to it. Its sender
  // is this connection, not the daemon that owns the notifications name.
  if (!g_dbus_connection_emit_signal(impl_->connection, nullptr, "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", "ActionInvoked",
                                     g_variant_new("(us)", id, key.c_str()), &error)) {
    fail("emit ActionInvoked", error);
  }
  if (!g_dbus_connection_flush_sync(impl_->connection, nullptr, &error)) fail("flush", error);
  // A round trip: the bus has handled the signal once it answers a later call.
  name_has_owner("org.freedesktop.DBus");
}

SecretService::SecretService(SessionBus& bus) : bus_(bus) {
  // The "plain" algorithm transfers secrets unencrypted and needs no key exchange, hence the empty
  // string as input.
  Variant answer = bus_.impl_->call(
      "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
  GVariant* output = nullptr;
  const gchar* path = nullptr;
  // `output` arrives as a new reference and is released below, while `path` is borrowed from
  // `answer` and has to be copied into the member.
  g_variant_get(answer.get(), "(v&o)", &output, &path);
  session_path_ = path;
  g_variant_unref(output);
}

SecretService::~SecretService() {
  // An exception must not leave a destructor, and `call` throws on any error answer.
  try {
    bus_.impl_->call("org.freedesktop.secrets", session_path_.c_str(),
                     "org.freedesktop.Secret.Session", "Close", nullptr, nullptr);
  } catch (const std::exception&) {
    // The service may be gone already; its session went with it.
  }
}

std::string SecretService::default_collection() {
  Variant answer = bus_.impl_->call("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                    "org.freedesktop.Secret.Service", "ReadAlias",
                                    g_variant_new("(s)", "default"), "(o)");
  const gchar* path = nullptr;
  g_variant_get(answer.get(), "(&o)", &path);
  // The std::string result is built before `answer` is destroyed, so the borrowed path is still
  // valid here. The path is "/" when no collection has the alias.
  return path;
}

void SecretService::store(const SecretAttributes& attributes, const std::string& label,
                          const std::vector<std::uint8_t>& secret) {
  const std::string collection = default_collection();
  // Checked before any builder is filled, so this throw leaves no half-built value behind.
  if (collection == "/") throw std::runtime_error("the Secret Service has no default collection");

  GVariantBuilder attrs;
  g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [key, value] : attributes) {
    g_variant_builder_add(&attrs, "{ss}", key.c_str(), value.c_str());
  }
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                        g_variant_new_string(label.c_str()));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                        g_variant_builder_end(&attrs));
  // Copies the bytes, so the value doesn't depend on the caller's vector.
  GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(),
                                              sizeof(std::uint8_t));
  GVariant* no_parameters = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
  // The struct holds session, parameters, value and content type. The parameters stay empty
  // because a plain session has no cipher to describe.
  GVariant* secret_struct = g_variant_new("(o@ay@ays)", session_path_.c_str(), no_parameters, value,
                                          "application/octet-stream");
  // The final TRUE asks the service to replace an item with the same attributes, so storing twice
  // under one set leaves a single item with the newer secret.
  Variant answer = bus_.impl_->call(
      "org.freedesktop.secrets", collection.c_str(), "org.freedesktop.Secret.Collection",
      "CreateItem",
      g_variant_new("(@a{sv}@(oayays)b)", g_variant_builder_end(&properties), secret_struct, TRUE),
      "(oo)");
  const gchar* item = nullptr;
  const gchar* prompt = nullptr;
  g_variant_get(answer.get(), "(&o&o)", &item, &prompt);
  // The path "/" means no prompt is needed. With any other path the item waits for a person to
  // answer, which no test can do.
  if (std::string(prompt) != "/") {
    throw std::runtime_error("the Secret Service asked for a prompt to store an item");
  }
}

std::vector<SecretService::Item> SecretService::search(const SecretAttributes& attributes) {
  GVariantBuilder attrs;
  g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [key, value] : attributes) {
    g_variant_builder_add(&attrs, "{ss}", key.c_str(), value.c_str());
  }
  Variant found = bus_.impl_->call(
      "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "SearchItems", g_variant_new("(@a{ss})", g_variant_builder_end(&attrs)), "(aoao)");
  GVariantIter* unlocked = nullptr;
  GVariantIter* locked = nullptr;
  // Each "ao" allocates an iterator that must be freed, even the locked one, whose items are not
  // returned.
  g_variant_get(found.get(), "(aoao)", &unlocked, &locked);
  std::vector<Item> items;
  const gchar* path = nullptr;
  while (g_variant_iter_next(unlocked, "&o", &path)) items.push_back(Item{path, {}, {}});
  g_variant_iter_free(unlocked);
  g_variant_iter_free(locked);

  for (Item& item : items) {
    Variant props = bus_.impl_->call(
        "org.freedesktop.secrets", item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), "(v)");
    GVariant* inner = nullptr;
    // `inner` is a new reference to the dictionary inside the variant. The stack iterator holds no
    // reference itself, so `inner` is released only after the loop.
    g_variant_get(props.get(), "(v)", &inner);
    GVariantIter it;
    g_variant_iter_init(&it, inner);
    const gchar* key = nullptr;
    const gchar* value = nullptr;
    while (g_variant_iter_next(&it, "{&s&s}", &key, &value)) item.attributes[key] = value;
    g_variant_unref(inner);

    Variant secret = bus_.impl_->call("org.freedesktop.secrets", item.path.c_str(),
                                      "org.freedesktop.Secret.Item", "GetSecret",
                                      g_variant_new("(o)", session_path_.c_str()), "((oayays))");
    GVariant* tuple = g_variant_get_child_value(secret.get(), 0);
    // The reply wraps the secret struct in a one-element tuple: child 0 is the struct, and its
    // child 2, after session and parameters, is the value.
    GVariant* bytes = g_variant_get_child_value(tuple, 2);
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
    // `data` points into `bytes`, so the copy has to come before the two releases.
    item.secret.assign(data, data + size);
    g_variant_unref(bytes);
    g_variant_unref(tuple);
  }
  return items;
}

}  // namespace corvane::test
