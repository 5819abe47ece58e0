#include "core/app/account_chain.h"

#include <algorithm>
#include <map>
#include <string>

#include "core/client/handles/handles.h"
#include "core/signed.h"

namespace corvane::app {

namespace {

using DeviceNames = std::map<identity::DeviceKey, std::string>;

// A member of the entry's body as it was written; null when the body isn't a JSON object or
// lacks it. The body is the signer's text, so nothing about its shape is taken for granted.
Json body_member(const Json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(key);
  return it == body.end() ? Json(nullptr) : *it;
}

// Who signed, for display. The list before the entry is asked first, so an entry that renames
// its own signer shows the name the device had when it signed; the list after it only names
// the device a genesis adds. A device found without a name is "a device".
std::string signed_by(const client::devices::OwnChain& chain, std::size_t i,
                      const DeviceNames& before) {
  const identity::ChainStep& step = chain.steps[i];
  if (step.recovery_signed) return "recovery key";
  const auto& signer = chain.entries[i].k;
  if (!signer) return "a device";
  auto it = before.find(*signer);
  if (it == before.end()) {
    it = step.state.devices.find(*signer);
    if (it == step.state.devices.end()) return "a device";
  }
  return it->second.empty() ? "a device" : it->second;
}

}  // namespace

Json chain_view_json(std::string_view own_id, const client::devices::OwnChain& chain) {
  Json entries = Json::array();
  const std::size_t n = std::min(chain.entries.size(), chain.steps.size());
  DeviceNames before;  // nothing stands before the genesis
  for (std::size_t i = 0; i < n; ++i) {
    const signed_::SignedRecord& record = chain.entries[i];
    const identity::ChainState& state = chain.steps[i].state;
    const Json body = Json::parse(record.b, nullptr, false);
    const identity::Digest hash = signed_::digest(record);

    Json e = Json::object();
    e["seq"] = body_member(body, "seq");
    e["ts"] = body_member(body, "ts");
    e["prev"] = body_member(body, "prev");
    e["ops"] = body_member(body, "ops");
    e["hash"] = client::handles::hex(hash);
    e["signer"] = record.k ? Json(client::handles::hex(*record.k)) : Json(nullptr);
    e["by"] = signed_by(chain, i, before);
    e["by_recovery"] = chain.steps[i].recovery_signed;
    e["state"] = {{"handle", state.handle},
                  {"home", state.home},
                  {"devices", state.devices.size()},
                  {"recovery_uses", state.recoveries}};
    entries.push_back(std::move(e));
    before = state.devices;
  }
  Json view = Json::object();
  view["id"] = std::string(own_id);
  view["entries"] = std::move(entries);
  return view;
}

}  // namespace corvane::app
