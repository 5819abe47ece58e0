/*
 * Fetches an account's identity chain, checks it and settles it against the copy already held. An
 * answer passes through three gates in order: the bounded replay in `read_served_chain`, the check
 * that it belongs to the requested ID, and the merge with the stored chain. Only when they pass
 * are `chains`, `chain_handles` and `chain_homes` written, together, so a refused answer leaves
 * the old copy in place. The device check against what the user verified comes last, on the state
 * that was kept. These changes are in memory; saving the profile is left to the caller.
 */
#include "core/client/chains.h"

#include <algorithm>

namespace corvane::client {

namespace {

// Compares the account's devices with those the user verified. Losing devices is accepted quietly,
// gaining one is not. Once `changed` is set the function returns early, so later fetches don't
// repeat the notice.
void check_verified_devices(Client& client, std::string_view id,
                            const identity::ChainState& state) {
  auto it = client.verified.find(std::string(id));
  if (it == client.verified.end() || it->second.changed) return;
  VerifiedDevices& record = it->second;
  const auto current = identity::device_keys(state);
  if (current == record.devices) return;
  // `std::includes` needs both ranges sorted. Verified {A, B, C} with current {A, B} narrows the
  // record to {A, B}, so C coming back later counts as a new device. Current {A, D} isn't a subset
  // and falls through to the notice.
  if (std::includes(record.devices.begin(), record.devices.end(), current.begin(), current.end())) {
    record.devices = current;
    return;
  }
  record.changed = true;
  client.alert("notice", fill("@{} has a device you didn't verify. If you didn't expect that, ask "
                              "them about it, then verify them again.",
                              {handle_of(client, id)}));
}

}  // namespace

ServedChain read_served_chain(const json::Array& entries) {
  const identity::ChainBounds& bounds = identity::served_chain_bounds;
  // Counted before anything is parsed, so an endless list costs nothing but its reading.
  if (entries.size() > bounds.entries)
    throw Error::composed(
        fill("the chain has {} entries, more than the {} an account can have "
             "here; refusing it",
             {std::to_string(entries.size()), std::to_string(bounds.entries)}));
  ServedChain served;
  served.entries.reserve(entries.size());
  for (const auto& element : entries) served.entries.push_back(signed_::parse(element));
  served.steps = identity::validate_chain(served.entries, bounds);
  // Callers take `steps.back()` without looking, so an empty result has to stop here.
  if (served.steps.empty()) defect("a validated chain has no steps");
  return served;
}

PeerChain fetch_peer_chain(Client& client, std::string_view id, std::string_view home, bool fresh) {
  check_identity_id(id);
  check_server_name(home, true);
  std::string path = "chain/" + api::percent_encode(id) + "?home=" + api::percent_encode(home);
  if (fresh) path += "&fresh=1";
  const json::JsonValue answer = client.api.request("GET", path);

  // Each chain is replayed once: the fetched one here, the stored one for the merge, and the
  // adopted state is the last step of whichever is kept.
  ServedChain fetched = read_served_chain(json::get_array(answer, "entries"));
  // A chain can be valid in itself and still be another account's, so the ID it replays to is
  // compared with the one asked for.
  if (fetched.steps.back().state.id != id)
    throw Error::composed(fill("chain doesn't belong to {}", {id}));

  const std::string key(id);
  // Only the entries are moved out; `fetched.steps` is still needed for the state below and for
  // the merge.
  identity::Chain adopted = std::move(fetched.entries);
  identity::ChainState state = fetched.steps.back().state;
  if (auto stored = client.chains.find(key); stored != client.chains.end()) {
    identity::ChainMerge merge;
    std::vector<identity::ChainStep> stored_steps;
    try {
      // A stored chain that fails its own replay ends in the same handler as a failed merge: the
      // user is alerted and nothing is overwritten.
      stored_steps = identity::validate_chain(stored->second);
      merge = identity::merge_chain(stored->second, stored_steps, adopted, fetched.steps);
    } catch (const Error& refusal) {
      const std::string handle = handle_of(client, id);
      client.alert("alarm",
                   fill("The account history served for @{} conflicts with what this device saw "
                        "before ({}). Someone may be trying to slip a device into their account. "
                        "Check with them in person, and verify them again.",
                        {handle, refusal.message()}));
      throw Error::composed(
          fill("@{}'s chain conflicts with this device's copy: {}", {handle, refusal.message()}));
    }
    switch (merge.kind) {
      case identity::ChainMerge::Kind::current:
        // The stored copy is kept, so entries and state must switch together; changing one alone
        // would cache a handle and home that don't match the chain.
        adopted = stored->second;
        state = stored_steps.back().state;
        break;
      // `adopted` and `state` already hold the fetched chain, so there is nothing to switch.
      case identity::ChainMerge::Kind::extends:
        break;
      case identity::ChainMerge::Kind::replaces_from:
        // The user's own recovery raises no notice; the chain is adopted all the same.
        if (id != client.id)
          client.alert("notice", fill("@{} used their recovery code, which undid recent changes "
                                      "to their account. If you verified them, verify again.",
                                      {handle_of(client, id)}));
        break;
    }
  }

  // Copied, not moved, because `adopted` is still returned to the caller below.
  client.chains[key] = adopted;
  client.chain_handles[key] = state.handle;
  client.chain_homes[key] = state.home;
  check_verified_devices(client, id, state);
  return {std::move(adopted), state};
}

// The empty home goes out as `home=`, and any conflict with the stored chain throws here just as
// in `fetch_peer_chain`.
identity::ChainState peer_account(Client& client, std::string_view id) {
  return fetch_peer_chain(client, id, "", false).state;
}

}  // namespace corvane::client
