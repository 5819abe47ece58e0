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
#include <set>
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

// The first of the accounts a re-created group replaced that isn't among `people`, as the
// note "@{} wasn't in it"; none when all are.
std::optional<std::string> first_missing_member(const Client& client,
                                                const std::vector<std::string>& replaced,
                                                const std::set<std::string>& people);

}  // namespace corvane::client::sync
