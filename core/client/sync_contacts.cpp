/*
 * Handles the two notices that come before a contact exists: someone's request, and someone's
 * refusal of ours. Both are self-signed records addressed to this account, and the signer must be
 * a device in the sender's identity chain. A request brings that chain along, while for a decline
 * it is looked up. Only then are peers and chats changed and an event queued.
 */
#include "core/client/sync_contacts.h"

#include "core/client/chains.h"
#include "core/client/groups_account.h"
#include "core/client/profiles.h"

namespace corvane::client::sync {

namespace {

const json::JsonValue& required(const json::JsonValue& notice, std::string_view key) {
  const json::JsonValue* value = json::get(notice, key);
  if (!value) throw Error::literal(std::string(key));
  return *value;
}

}  // namespace

void handle_contact_request(Client& client, const json::JsonValue& notice,
                            std::vector<ClientEvent>& events) {
  const signed_::SignedRecord record = signed_::parse(required(notice, "request"));
  const signed_::PublicKey signer = signed_::verify_self(record, "contact-request");
  const json::JsonValue body = json::parse(record.b);
  const std::string from = json::get_text(body, "from");
  if (json::get_text(body, "to") != client.id)
    throw Error::literal("contact request addressed to someone else");

  identity::Chain chain;
  for (const auto& entry : json::get_array(notice, "chain")) chain.push_back(signed_::parse(entry));
  const identity::ChainState state = identity::validate_steps(chain);
  if (state.id != from || !state.devices.contains(signer))
    throw Error::literal("contact request isn't signed by one of the requester's devices");
  check_identity_id(from);

  auto it = client.peers.find(from);
  const bool known = it != client.peers.end();
  // Ends without an event, so a blocked account can't make itself noticed by asking again.
  if (known && (it->second.state == PeerState::blocked || it->second.state == PeerState::contact))
    return;
  // A repeated request replaces the stored digest with that of the newest one. If this account has
  // asked them as well, the pending_out entry stays as it is, yet the event is still raised.
  if (!known || it->second.state == PeerState::pending_in) {
    const auto digest = signed_::digest(record);
    client.peers[from] =
        Peer{state.handle, Bytes(digest.begin(), digest.end()), PeerState::pending_in};
  }
  if (api::is_server_name(state.home)) client.chain_homes[from] = state.home;
  // The profile is an extra: failing to fetch it must not lose the request.
  try {
    profiles::fetch_profile(client, from, true);
  } catch (const Error&) {
  }
  events.push_back(event::ContactRequest{state.handle});
}

void handle_contact_declined(Client& client, const json::JsonValue& notice,
                             std::vector<ClientEvent>& events) {
  const signed_::SignedRecord record = signed_::parse(required(notice, "decline"));
  const signed_::PublicKey signer = signed_::verify_self(record, "contact-decline");
  const json::JsonValue body = json::parse(record.b);
  const std::string from = json::get_text(body, "from");
  if (json::get_text(body, "to") != client.id)
    throw Error::literal("a decline addressed to someone else");
  check_identity_id(from);
  // Looked up wherever the decliner's home may be, not only on this account's server.
  const identity::ChainState state = groups::account_of(client, from);
  if (!state.devices.contains(signer))
    throw Error::literal("a decline that isn't signed by one of the decliner's devices");
  auto it = client.peers.find(from);
  // Only a request still waiting for an answer can be declined; a late or repeated decline leaves
  // an established contact alone.
  if (it == client.peers.end() || it->second.state != PeerState::pending_out) return;
  // Copied out because erasing the peer destroys the string the event needs.
  const std::string handle = it->second.handle;
  client.peers.erase(it);
  client.chats.erase("d:" + from);
  events.push_back(event::Declined{handle});
}

}  // namespace corvane::client::sync
