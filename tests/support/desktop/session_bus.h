// A test's own connection to a session bus (by address, never the process's default bus), and
// the Secret Service spoken over it.
//
// The Secret Service binds a transfer session to the connection that opened it, so storing and
// reading a secret must happen on one connection: a command-line client that connects once per
// call can't do it.
//
// Used from the test's thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

using SecretAttributes = std::map<std::string, std::string>;

class SessionBus {
 public:
  // Connects and says hello to the bus. Throws std::runtime_error with the bus's message.
  explicit SessionBus(const std::string& address);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool name_has_owner(const std::string& name);
  // The unique name ("…:1.N") that owns `name`, or nullopt.
  std::optional<std::string> name_owner(const std::string& name);

  // org.freedesktop.Notifications.Notify with the given texts; answers the id.
  std::uint32_t notify(const std::string& summary, const std::string& body);
  // Sends the notification service's "ActionInvoked" signal from this connection, as a client
  // that doesn't own the service's name would fake it; returns once the bus has it.
  void fake_action_invoked(std::uint32_t id, const std::string& key);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend class SecretService;
};

// The Secret Service on a session bus. Every call throws std::runtime_error with the service's
// message when it fails.
class SecretService {
 public:
  explicit SecretService(SessionBus& bus);  // opens a "plain" transfer session
  ~SecretService();
  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;

  // The object path of the collection behind the alias "default" ("/" when none).
  std::string default_collection();
  // Stores `secret` in the default collection under `attributes`, replacing an item that
  // has the same attributes.
  void store(const SecretAttributes& attributes, const std::string& label,
             const std::vector<std::uint8_t>& secret);
  struct Item {
    std::string path;
    SecretAttributes attributes;
    std::vector<std::uint8_t> secret;
  };
  // Every item whose attributes include `attributes`, with its secret (unlocking nothing).
  std::vector<Item> search(const SecretAttributes& attributes);

 private:
  SessionBus& bus_;
  std::string session_path_;
};

}  // namespace corvane::test
