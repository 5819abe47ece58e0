// MLS deliveries from a group's hub: Welcomes, application messages, proposals and commits.
//
// Who sent a delivery is read from its MLS sender (the credential that signed it), never from
// what the server says; the server's "from" must agree with it or the delivery is refused.
// A Welcome into a direct chat must come from one of the two accounts in it, and never turns
// someone this account blocked, or whose request it hasn't answered, into a contact.
//
// Threads: called under the account's core mutex; blocks on chain fetches and the hub.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::sync {

struct MlsDelivery {
  const json::JsonValue& object;  // the whole delivery
  std::string from;               // the server's word for the sender
  bool own = false;               // `from` is this account
  Bytes data;
  std::optional<Bytes> group;
  std::string kind;  // "welcome", "app", "proposal" or "commit"
};

void handle_mls_delivery(Client& client, const MlsDelivery& delivery,
                         std::vector<ClientEvent>& events);

}  // namespace corvane::client::sync

namespace corvane::client::groups {

// Moves the chat onto the group that replaces its own, clearing what belonged to the old
// group, and releases the old group on its hub.
void unregister_chat(Client& client, const ChatKey& key, std::span<const std::uint8_t> group);

}  // namespace corvane::client::groups
