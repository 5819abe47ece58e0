/*
 * Answers from an account's replayed identity chain which devices it has or had at a given time.
 * current_devices supplies the steps, from the stored chain when that is recent enough and from
 * the account's home otherwise. The two checks then walk those steps in order, allowing for clocks
 * that disagree.
 */
#include "core/client/authz/authz.h"

#include <optional>

#include "core/client/chains.h"
#include "core/client/groups/account.h"
#include "core/platform/clock.h"

namespace corvane::client::authz {

std::vector<identity::ChainStep> current_devices(Client& client, std::string_view id,
                                                 std::uint64_t not_before,
                                                 std::span<const std::string> likely) {
  const std::string key(id);
  const auto cached = client.device_cache.find(key);
  const std::uint64_t fetched_at = cached == client.device_cache.end() ? 0 : cached->second;
  // A chain never fetched counts as fetched at 0, so a stored one still serves a caller that
  // passes 0 as not_before.
  if (auto stored = client.chains.find(key);
      stored != client.chains.end() && fetched_at >= not_before)
    return identity::validate_chain(stored->second);

  const std::string handle = handle_of(client, id);
  try {
    groups::account_of(client, id, likely);
  } catch (const Error& e) {
    throw e.context(fill("couldn't find @{}'s homeserver", {handle}), true);
  }
  const auto home_it = client.chain_homes.find(key);
  const std::string home = home_it == client.chain_homes.end() ? "" : home_it->second;
  try {
    fetch_peer_chain(client, id, home, true);
  } catch (const Error& e) {
    throw e.context(fill("couldn't get @{}'s devices from {}", {handle, home}), true);
  }
  client.device_cache[key] = platform::now();
  const auto stored = client.chains.find(key);
  return identity::validate_chain(stored == client.chains.end() ? identity::Chain{}
                                                                : stored->second);
}

bool device_was_current(const std::vector<identity::ChainStep>& steps,
                        const identity::DeviceKey& key, std::uint64_t t) {
  // Each stretch of steps that holds the key is one stay on the account; a stay counts when
  // it begins by t + 30 minutes and does not end before t - 1 hour.
  std::optional<std::uint64_t> joined;
  // A key added at 10000 and removed at 20000 counts for t from 8200 to 23600. A stay that misses
  // t is forgotten, so a later stay of the same key is judged by itself.
  for (const auto& step : steps) {
    const bool holds = step.state.devices.contains(key);
    if (holds && !joined) joined = step.state.ts;
    if (!holds && joined) {
      if (*joined <= t + 1800 && step.state.ts + 3600 >= t) return true;
      joined.reset();
    }
  }
  return joined && *joined <= t + 1800;
}

// Judges by the last step dated no later than t + 30 minutes, so a key removed and added again by
// then isn't a removed one, nor is a key the chain never held. This isn't the opposite of
// device_was_current: within the hour after a removal both can be true. Stopping at the first
// later step relies on steps being in time order.
bool is_removed_device(Client& client, std::string_view id, const identity::DeviceKey& key,
                       std::uint64_t t) {
  const auto steps = current_devices(client, id, t);
  const identity::ChainStep* last = nullptr;
  bool ever = false;
  for (const auto& step : steps) {
    if (step.state.ts > t + 1800) break;
    last = &step;
    if (step.state.devices.contains(key)) ever = true;
  }
  if (!last || !ever) return false;
  return !last->state.devices.contains(key);
}

}  // namespace corvane::client::authz
