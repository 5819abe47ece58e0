#include "core/client/sync/contacts.h"

#include <algorithm>

#include "core/client/chains.h"
#include "core/client/groups/account.h"
#include "core/client/profiles/profiles.h"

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

  const ServedChain served = read_served_chain(json::get_array(notice, "chain"));
  identity::ChainState state = served.steps.back().state;
  if (state.id != from)
    throw Error::literal("contact request isn't signed by one of the requester's devices");
  check_identity_id(from);
  // The notice's chain is the requester's word, relayed by a server; the copy this device
  // already holds may be newer. Judging the request by an old prefix could bring back a
  // handle since changed, or a device since removed, so the two are merged by the chain's
  // own rules and the request is judged by whichever is current.
  if (auto stored = client.chains.find(from); stored != client.chains.end()) {
    const std::vector<identity::ChainStep> stored_steps = [&] {
      try {
        return identity::validate_chain(stored->second);
      } catch (const Error& e) {
        throw e.context("the stored chain of the requester doesn't hold");
      }
    }();
    identity::ChainMerge merge;
    try {
      merge = identity::merge_chain(stored->second, stored_steps, served.entries, served.steps);
    } catch (const Error& e) {
      throw e.context("the requester's chain in the request conflicts with this device's copy");
    }
    if (merge.kind == identity::ChainMerge::Kind::current) state = stored_steps.back().state;
  }
  if (!state.devices.contains(signer))
    throw Error::literal("contact request isn't signed by one of the requester's devices");

  auto it = client.peers.find(from);
  const bool known = it != client.peers.end();
  if (known && (it->second.state == PeerState::blocked || it->second.state == PeerState::contact))
    return;
  if (!known) {
    // Anyone can make an identity, so a server could fill the contact list with requests; a
    // real person's list of people waiting for an answer never gets this long.
    const auto waiting = std::count_if(client.peers.begin(), client.peers.end(), [](const auto& p) {
      return p.second.state == PeerState::pending_in;
    });
    if (static_cast<std::size_t>(waiting) >= max_waiting_requests)
      throw Error::composed(
          fill("{} contact requests are already waiting for an answer; accept "
               "or decline some before more can arrive",
               {std::to_string(max_waiting_requests)}));
  }
  if (!known || it->second.state == PeerState::pending_in) {
    const auto digest = signed_::digest(record);
    client.peers[from] =
        Peer{state.handle, Bytes(digest.begin(), digest.end()), PeerState::pending_in};
  }
  if (api::is_server_name(state.home)) client.chain_homes[from] = state.home;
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
  if (it == client.peers.end() || it->second.state != PeerState::pending_out) return;
  const std::string handle = it->second.handle;
  client.peers.erase(it);
  client.chats.erase("d:" + from);
  events.push_back(event::Declined{handle});
}

}  // namespace corvane::client::sync
