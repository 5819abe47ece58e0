/*
 * Looks for an account's chain in three rounds of widening guesses and returns at the first fetch
 * that succeeds. A failed fetch only moves the search on, so the caller sees one error, after the
 * last candidate.
 */
#include "core/client/groups/account.h"

#include <set>

namespace corvane::client::groups {

identity::ChainState account_of(Client& client, std::string_view id,
                                std::span<const std::string> likely) {
  try {
    return fetch_peer_chain(client, id, "", false).state;
  } catch (const Error&) {
  }
  // Holds the hints already used up: a home repeated in `likely` fails the insert and is skipped,
  // and the last round leaves out everything in here.
  std::set<std::string> tried{client.server, ""};
  for (const auto& home : likely) {
    if (!tried.insert(home).second) continue;
    try {
      return fetch_peer_chain(client, id, home, false).state;
    } catch (const Error&) {
    }
  }
  std::set<std::string> candidates;
  for (const auto& [other, home] : client.chain_homes) candidates.insert(home);
  for (const auto& [key, chat] : client.chats) {
    if (!chat.group) continue;
    // A group whose extension can't be read just adds no hub.
    try {
      candidates.insert(mls::group_extension(client.mls, *chat.group).hub);
    } catch (const Error&) {
    }
  }
  for (const auto& home : tried) candidates.erase(home);
  for (const auto& home : candidates) {
    try {
      return fetch_peer_chain(client, id, home, false).state;
    } catch (const Error&) {
    }
  }
  throw Error::composed(fill("couldn't find {}'s account", {id}));
}

}  // namespace corvane::client::groups
