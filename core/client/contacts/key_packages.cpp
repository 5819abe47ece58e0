/*
 * Claims another account's key packages and checks them in two passes. The first validates each
 * package and collects its device key, and the second compares those keys with the devices in the
 * account's chain. One bad package throws away the whole claim, so a caller never gets a partly
 * checked list.
 */
#include <algorithm>

#include "core/client/authz/authz.h"
#include "core/client/chains.h"
#include "core/client/contacts/contacts.h"
#include "core/client/groups/account.h"
#include "core/platform/clock.h"

namespace corvane::client::contacts {

namespace {

// The last step holds the chain's latest state. An empty chain gives an empty set, which makes any
// named device count as not current.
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
  if (!devices.empty()) {
    json::Array keys;
    for (const auto& key : devices) keys.push_back(json::JsonValue::bytes(key));
    body.set("devices", std::move(keys));
  }
  const json::JsonValue answer = client.api.request("POST", "keypackages/claim", body);
  std::vector<Bytes> packages;
  for (const auto& element : json::get_array(answer, "packages"))
    packages.push_back(json::get_bytes(element, "kp"));
  // No packages is an answer, not an error, and callers must expect an empty list.
  if (packages.empty()) return packages;

  // A homeserver could hand out anyone's package; nothing reaches a group unless it is this
  // account's, from a device its chain says is current.
  const std::string handle = handle_of(client, id);
  auto refused = [&] {
    return Error::composed(
        fill("the server answered a claim for @{}'s devices with a key package that isn't theirs",
             {handle}));
  };
  // Device keys seen so far, one for each package. They serve both the duplicate check and the
  // later comparison with the chain.
  std::vector<identity::DeviceKey> named;
  for (const auto& package : packages) {
    mls::MemberIdentity member;
    try {
      member = mls::check_key_package(client.mls, package);
    } catch (const Error& e) {
      throw e.context(fill("a key package claimed for @{} is broken", {handle}), true);
    }
    const auto key = key32(member.device_key);
    if (member.identity_id != id || !key) throw refused();
    if (!devices.empty() && std::find(devices.begin(), devices.end(), *key) == devices.end())
      throw refused();
    // One package per device: two for the same key would name that device twice, so the claim is
    // refused. Fewer packages than listed devices is accepted, such as two for three.
    if (std::find(named.begin(), named.end(), *key) != named.end()) throw refused();
    named.push_back(*key);
  }
  // The first look is at the chain as already known, which spares a request in the usual case.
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
