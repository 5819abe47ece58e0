#include "core/client/verify/verified.h"

#include "core/client/chains.h"
#include "core/client/chats/chats.h"
#include "core/client/groups/account.h"
#include "core/platform/clock.h"

namespace corvane::client::verify {

identity::ChainState fresh_account(Client& client, std::string_view id) {
  // An empty home only reaches accounts of the own server, and a copy without the fresh flag
  // may come from a cache that hasn't seen the newest entry: either would make two honest
  // sides hash different heads.
  std::string home;
  if (id == client.id) {
    home = client.server;
  } else if (const auto known = client.chain_homes.find(std::string(id));
             known != client.chain_homes.end() && !known->second.empty()) {
    home = known->second;
  } else {
    home = groups::account_of(client, id).home;
  }
  return fetch_peer_chain(client, id, home, true).state;
}

void mark_verified(Client& client, std::string_view key, std::string_view contact,
                   std::string note) {
  const identity::ChainState state = fresh_account(client, contact);
  client.verified.insert_or_assign(std::string(contact),
                                   VerifiedDevices{identity::device_keys(state), platform::now(),
                                                   false});
  chats::add_note(client, key, std::move(note));
}

}  // namespace corvane::client::verify
