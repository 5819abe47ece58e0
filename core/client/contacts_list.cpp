/*
 * Fetches key packages for an account's devices and, separately, brings the contact map in line
 * with the server's list. A claim is all or nothing: packages are checked one by one, then their
 * device keys together against the account's chain. The contact sync is lenient instead, skipping
 * entries it can't use and filling in what it can't look up, so that one bad entry of that kind
 * doesn't cost the others.
 */
#include <algorithm>

#include "core/client/authz.h"
#include "core/client/chains.h"
#include "core/client/contacts.h"
#include "core/client/groups_account.h"
#include "core/platform_clock.h"

namespace corvane::client::contacts {

namespace {

std::set<identity::DeviceKey> current_device_keys(const std::vector<identity::ChainStep>& steps) {
  return steps.empty() ? std::set<identity::DeviceKey>{}
                       : identity::device_keys(steps.back().state);
}

}  // namespace

std::vector<Bytes> claim_key_packages(Client& client, std::string_view id,
                                      const std::vector<identity::DeviceKey>& devices,
                                      const std::optional<Bytes>& group) {
  check_identity_id(id);
  json::JsonValue body = json::JsonValue::object();
  body.set("id", std::string(id));
  if (group) body.set("group", json::JsonValue::bytes(*group));
  // An empty list leaves "devices" out of the request, which lets the server choose, and also
  // turns off the check against the list below.
  if (!devices.empty()) {
    json::Array keys;
    for (const auto& key : devices) keys.push_back(json::JsonValue::bytes(key));
    body.set("devices", std::move(keys));
  }
  const json::JsonValue answer = client.api.request("POST", "keypackages/claim", body);
  std::vector<Bytes> packages;
  for (const auto& element : json::get_array(answer, "packages"))
    packages.push_back(json::get_bytes(element, "kp"));
  if (packages.empty()) return packages;

  // A homeserver could hand out anyone's package; nothing reaches a group unless it is this
  // account's, from a device its chain says is current.
  const std::string handle = handle_of(client, id);
  auto refused = [&] {
    return Error::composed(
        fill("the server answered a claim for @{}'s devices with a key package that isn't theirs",
             {handle}));
  };
  std::vector<identity::DeviceKey> named;
  for (const auto& package : packages) {
    mls::MemberIdentity member;
    try {
      member = mls::check_key_package(client.mls, package);
    } catch (const Error& e) {
      throw e.context(fill("a key package claimed for @{} is broken", {handle}), true);
    }
    // `key32` may give no key for the credential's bytes. Such a package can't be matched to a
    // device, so it is refused like one from another account.
    const auto key = key32(member.device_key);
    if (member.identity_id != id || !key) throw refused();
    if (!devices.empty() && std::find(devices.begin(), devices.end(), *key) == devices.end())
      throw refused();
    if (std::find(named.begin(), named.end(), *key) != named.end()) throw refused();
    named.push_back(*key);
  }
  // Checked after the loop, so the chain is looked up once for all packages, or twice when a
  // device is missing from the first look.
  auto current = current_device_keys(authz::current_devices(client, id, 0));
  auto all_current = [&] {
    return std::all_of(named.begin(), named.end(),
                       [&](const auto& k) { return current.contains(k); });
  };
  if (!all_current()) {
    // The stored chain may predate a new device: ask its home once more before refusing.
    current = current_device_keys(authz::current_devices(client, id, platform::now()));
    if (!all_current()) throw refused();
  }
  return packages;
}

}  // namespace corvane::client::contacts

namespace corvane::client::devices {

// Changes `client.peers` in memory only; the caller saves.
void sync_contacts(Client& client) {
  const json::JsonValue answer = client.api.request("GET", "contacts");
  for (const auto& item : json::get_array(answer, "items")) {
    const std::string id = json::get_text(item, "id");
    const std::string state = json::get_text(item, "state");
    // Only these four states reach `peer_state_from` below. An entry with another state is passed
    // over and its stored peer stays untouched.
    if (state != "pending-out" && state != "pending-in" && state != "contact" && state != "blocked")
      continue;
    if (!identity::is_identity_id(id)) continue;
    // The ID stands in as the handle when the account can't be looked up or has no handle, so the
    // contact is still listed and can be acted on by ID.
    std::string handle = id;
    // The contact may live on another server than this one: look wherever their home may be.
    try {
      const identity::ChainState state = groups::account_of(client, id);
      if (!state.handle.empty()) handle = state.handle;
    } catch (const Error&) {
    }
    // Keeps the digest of the signed request, not the record. `decline_request` signs over this
    // value, and when the record is absent or can't be parsed it stays empty and declining on this
    // device is refused.
    std::optional<Bytes> request;
    if (const json::JsonValue* record = json::get(item, "request")) {
      try {
        const auto digest = signed_::digest(signed_::parse(*record));
        request = Bytes(digest.begin(), digest.end());
      } catch (const Error&) {
      }
    }
    // Replaces the whole entry, so the handle, digest and state all come from this sync and none
    // is carried over from before.
    client.peers[id] = Peer{handle, request, peer_state_from(state)};
  }
}

}  // namespace corvane::client::devices
