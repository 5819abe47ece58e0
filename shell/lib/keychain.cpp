/*
 * Reads, stores and deletes profile keys through libsecret's blocking calls. The three operations
 * use one schema and the same two attributes, service and user, so an item that was stored is
 * found and cleared again; changing either on one side would lose sight of existing keys. GLib
 * errors are turned into plain text or dropped.
 */
#include "shell/lib/keychain.h"

#include <libsecret/secret.h>

namespace corvane::shell::lib {

namespace {

const SecretSchema* schema() {
  // With DONT_MATCH_NAME items are matched by their attributes alone, not by the schema's name.
  // The null entry ends the attribute list.
  static const SecretSchema s = {"local.corvane.chat",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

struct ErrorFree {
  // unique_ptr calls its deleter for non-null pointers only, so g_error_free never sees null.
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

std::string text_of(const GError* e) { return e && e->message ? e->message : ""; }

class SecretServiceKeychain final : public Keychain {
 public:
  Lookup lookup(const std::string& user) override {
    // Opening a session with the service is the test of whether there is a keychain at all;
    // the lookup alone can't tell "no service" from "no item".
    GError* raw = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (!service) return Unusable{text_of(error.get())};
    // The session was needed just as a test; the password calls below find the service themselves.
    g_object_unref(service);

    raw = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(
        schema(), nullptr, &raw, "service", keychain_service, "username", user.c_str(), nullptr);
    error.reset(raw);
    // The error is looked at first, because a null value means "no item" only when no error came
    // with it.
    if (error) return ReadFailed{text_of(error.get())};
    if (!value) return Missing{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The bytes belong to `value`, so the Secret is built before that reference is given up. The
    // length is passed along because a raw key may contain zero bytes.
    crypto::Secret secret(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(length)));
    secret_value_unref(value);
    return secret;
  }

  std::optional<std::string> store(const std::string& user, const crypto::Secret& key) override {
    SecretValue* value =
        secret_value_new(reinterpret_cast<const gchar*>(key.data()),
                         static_cast<gssize>(key.size()), "application/octet-stream");
    GError* raw = nullptr;
    // The attributes are a variable argument list of name and value pairs, which the last nullptr
    // must end.
    const gboolean ok = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, "Corvane profile key", value, nullptr, &raw, "service",
        keychain_service, "username", user.c_str(), nullptr);
    secret_value_unref(value);
    ErrorPtr error(raw);
    if (ok) return std::nullopt;
    // Covers a failure reported without a GError, so the caller still gets a text and doesn't take
    // it for success.
    return error ? text_of(error.get()) : std::string("the keychain refused the item");
  }

  void clear(const std::string& user) override {
    GError* raw = nullptr;
    secret_password_clear_sync(schema(), nullptr, &raw, "service", keychain_service, "username",
                               user.c_str(), nullptr);
    // The error is collected just to be freed, so a failed delete goes unnoticed by the caller.
    if (raw) g_error_free(raw);
  }
};

}  // namespace

std::unique_ptr<Keychain> secret_service_keychain() {
  return std::make_unique<SecretServiceKeychain>();
}

}  // namespace corvane::shell::lib
