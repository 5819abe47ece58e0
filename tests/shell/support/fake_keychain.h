// A keychain for tests: items in memory, or no keychain at all, or one that fails to store or
// to read, as the test sets.
//
// Threads: a mutex guards the items; any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "shell/lib/keychain.h"

namespace corvane::test {

class FakeKeychain final : public shell::lib::Keychain {
 public:
  Lookup lookup(const std::string& user) override;
  std::optional<std::string> store(const std::string& user, const crypto::Secret& key) override;
  void clear(const std::string& user) override;

  void set_unusable(std::optional<std::string> why);
  void set_store_failure(std::optional<std::string> why);
  void set_read_failure(std::optional<std::string> why);
  void put(const std::string& user, crypto::Secret secret);
  std::optional<crypto::Secret> item(const std::string& user);
  int stores();

 private:
  std::mutex mutex_;
  std::map<std::string, crypto::Secret> items_;
  std::optional<std::string> unusable_, store_failure_, read_failure_;
  int stores_ = 0;
};

}  // namespace corvane::test
