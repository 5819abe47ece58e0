// The desktop keychain that keeps each profile folder's key: one Secret Service item per
// folder, service "local.corvane.chat", user = the folder's path as text, secret = the key's
// raw bytes.
//
// `Keychain` is the seam; `secret_service_keychain` is the real one (libsecret on the
// session bus), tests use their own.
//
// Threads: any thread; each call blocks on the session bus.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "crypto/secret.h"

namespace corvane::shell::lib {

inline constexpr const char* keychain_service = "local.corvane.chat";

class Keychain {
 public:
  struct Unusable {  // no keychain to talk to at all
    std::string why;
  };
  struct Missing {};  // the keychain works and holds no item for this folder
  struct ReadFailed {
    std::string why;
  };
  using Lookup = std::variant<crypto::Secret, Missing, Unusable, ReadFailed>;

  virtual ~Keychain() = default;
  // The item's secret, of whatever length it has.
  virtual Lookup lookup(const std::string& user) = 0;
  // Stores (or replaces) the item; the error text, if any.
  virtual std::optional<std::string> store(const std::string& user, const crypto::Secret& key) = 0;
  // Deletes the item; errors are ignored.
  virtual void clear(const std::string& user) = 0;
};

std::unique_ptr<Keychain> secret_service_keychain();

}  // namespace corvane::shell::lib
