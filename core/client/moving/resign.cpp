/*
 * Shows which home moves and added devices still wait for the recovery code, and confirms them.
 * The listing compares neighbouring chain states after the last entry the recovery key signed;
 * confirming appends another such entry, so a later listing starts after it.
 */
#include "core/client/moving/resign.h"

#include <limits>

#include "core/client/devices/chain.h"
#include "core/client/store/store.h"
#include "core/identity/recovery.h"

namespace corvane::client::moving {

std::vector<UnconfirmedChange> resign_summary(Client& client) {
  const devices::OwnChain own = devices::own_chain(client);
  const std::vector<identity::ChainStep>& steps = own.steps;
  std::size_t start = 1;
  // Searches backwards for the last recovery-signed step. Without one, `start` stays 1, because
  // step 0 has no earlier state to compare with. If step 2 of five is the last signed, steps 3 and
  // 4 are compared with 2 and 3.
  for (std::size_t i = steps.size(); i-- > 0;) {
    if (steps[i].recovery_signed) {
      start = i + 1;
      break;
    }
  }
  std::vector<UnconfirmedChange> rows;
  for (std::size_t i = start; i < steps.size(); ++i) {
    const identity::ChainState& before = steps[i - 1].state;
    const identity::ChainState& after = steps[i].state;
    if (after.home != before.home)
      rows.push_back({fill("Your move to {}", {after.home}), after.ts});
    for (const auto& [key, name] : after.devices)
      if (!before.devices.contains(key))
        rows.push_back(
            {"Adding the device \"" + (name.empty() ? "unnamed" : name) + "\"", after.ts});
  }
  return rows;
}

void resign(Client& client, std::string_view words) {
  const crypto::Secret secret = identity::recovery_secret_of(words);
  const identity::ChainState state = devices::own_state(client);
  const std::optional<std::uint32_t> generation = identity::recovery_generation(secret, state);
  if (!generation) throw Error::literal("those words don't match this account's recovery code");
  // A served chain holds at most a thousand entries, so the next generation always fits.
  if (*generation == std::numeric_limits<std::uint32_t>::max())
    defect("the recovery generation is out of range");
  // The new entry carries the commitment for the following generation but is signed with the
  // current one: at generation 2, key 2 signs and 3 is committed to.
  const identity::Digest next = identity::recovery_commitment(secret, *generation + 1);
  const signed_::SignedRecord record = identity::sign_entry(
      devices::next_entry(state, client.id, {identity::op::set_recovery(next)}),
      identity::recovery_signing_key(secret, *generation));
  json::JsonValue body = json::JsonValue::object();
  body.set("entry", signed_::to_value(record));
  client.api.request("POST", "chain/append", body);
  store::save_profile(client);
}

}  // namespace corvane::client::moving
