/*
 * Copies the server's contact list into the client's peers, entry by entry. An entry with an
 * unknown state or a malformed ID is skipped, while a failed chain lookup or a bad request record
 * costs only that detail. Each accepted entry may block on several servers while its chain is
 * looked up.
 */
#include "core/client/devices/sync_contacts.h"

#include "core/client/groups/account.h"
#include "core/identity/identity.h"
#include "core/signed.h"

namespace corvane::client::devices {

void sync_contacts(Client& client) {
  const json::JsonValue answer = client.api.request("GET", "contacts");
  for (const auto& item : json::get_array(answer, "items")) {
    const std::string id = json::get_text(item, "id");
    const std::string state = json::get_text(item, "state");
    if (state != "pending-out" && state != "pending-in" && state != "contact" && state != "blocked")
      continue;
    if (!identity::is_identity_id(id)) continue;
    // The ID stands in as the handle when the chain can't be fetched or names none.
    std::string handle = id;
    // The contact may live on another server than this one: look wherever their home may be.
    try {
      const identity::ChainState state = groups::account_of(client, id);
      if (!state.handle.empty()) handle = state.handle;
    } catch (const Error&) {
    }
    std::optional<Bytes> request;
    if (const json::JsonValue* record = json::get(item, "request")) {
      try {
        const auto digest = signed_::digest(signed_::parse(*record));
        request = Bytes(digest.begin(), digest.end());
      } catch (const Error&) {
      }
    }
    // Replaces the whole peer, so a handle known earlier gives way to the ID when this lookup
    // failed.
    client.peers[id] = Peer{handle, request, peer_state_from(state)};
  }
}

}  // namespace corvane::client::devices
