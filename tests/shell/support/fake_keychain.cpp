/*
 * Keeps secrets in a map by user and returns the failures a test has set, with one mutex around
 * each call. Failures affect only lookup and store; put, item and clear go straight to the map, so
 * a test can arrange and inspect items while failures are set.
 */
#include "tests/shell/support/fake_keychain.h"

namespace corvane::test {

FakeKeychain::Lookup FakeKeychain::lookup(const std::string& user) {
  std::lock_guard lock(mutex_);
  // Unusable outranks a read failure, and both hide an item that exists.
  if (unusable_) return Unusable{*unusable_};
  if (read_failure_) return ReadFailed{*read_failure_};
  const auto it = items_.find(user);
  if (it == items_.end()) return Missing{};
  return it->second;
}

std::optional<std::string> FakeKeychain::store(const std::string& user, const crypto::Secret& key) {
  std::lock_guard lock(mutex_);
  // Counts attempts, so a refused store raises it too. A set unusable state is not consulted here.
  ++stores_;
  if (store_failure_) return store_failure_;
  items_[user] = key;
  return std::nullopt;
}

void FakeKeychain::clear(const std::string& user) {
  std::lock_guard lock(mutex_);
  items_.erase(user);
}

void FakeKeychain::set_unusable(std::optional<std::string> why) {
  // An empty value lifts the failure again; stored items are unaffected.
  std::lock_guard lock(mutex_);
  unusable_ = std::move(why);
}

void FakeKeychain::set_store_failure(std::optional<std::string> why) {
  std::lock_guard lock(mutex_);
  store_failure_ = std::move(why);
}

void FakeKeychain::set_read_failure(std::optional<std::string> why) {
  std::lock_guard lock(mutex_);
  read_failure_ = std::move(why);
}

void FakeKeychain::put(const std::string& user, crypto::Secret secret) {
  std::lock_guard lock(mutex_);
  items_[user] = std::move(secret);
}

std::optional<crypto::Secret> FakeKeychain::item(const std::string& user) {
  std::lock_guard lock(mutex_);
  const auto it = items_.find(user);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

int FakeKeychain::stores() {
  std::lock_guard lock(mutex_);
  return stores_;
}

}  // namespace corvane::test
