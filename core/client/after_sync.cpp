#include <algorithm>
#include <set>

#include "core/client/after_sync.h"

#include "core/client/authz/authz.h"
#include "core/client/backup/history_backup.h"
#include "core/client/chats/send.h"
#include "core/client/contacts/contacts.h"
#include "core/client/groups/account.h"
#include "core/client/groups/commit.h"
#include "core/client/groups/housekeeping.h"
#include "core/client/groups/membership.h"
#include "core/client/groups/process.h"
#include "core/client/moving/rejoin.h"
#include "core/platform/clock.h"

namespace corvane::client {

namespace {

using DeviceKey = identity::DeviceKey;

std::optional<DeviceKey> key_of(const mls::MemberIdentity& m) { return key32(m.device_key); }

// Whether every device of `x` being removed was replaced by a rotation: one chain step that
// drops exactly that key, adds exactly one, is signed by the old key and changes nothing else.
bool rotated_away(const std::vector<identity::ChainStep>& steps,
                  const std::vector<mls::MemberIdentity>& removals) {
  if (steps.size() < 2) return false;
  for (const auto& removed : removals) {
    const auto k = key_of(removed);
    if (!k) return false;
    bool found = false;
    for (std::size_t i = 1; i < steps.size() && !found; ++i) {
      const auto& before = steps[i - 1].state;
      const auto& after = steps[i].state;
      if (!before.devices.contains(*k) || after.devices.contains(*k)) continue;
      std::size_t added = 0, dropped = 0;
      for (const auto& [key, name] : after.devices) added += !before.devices.contains(key);
      for (const auto& [key, name] : before.devices) dropped += !after.devices.contains(key);
      found = dropped == 1 && added == 1 && steps[i].signer == *k && !steps[i].recovery_signed &&
              before.home == after.home && before.handle == after.handle &&
              before.recovery == after.recovery;
    }
    if (!found) return false;
  }
  return true;
}

// The extension a housekeeping commit carries: the membership commit's, with no admin change,
// and only when it differs from the current one.
std::optional<mls::GroupExtension> extension_change(const mls::GroupExtension& current,
                                                    const groups::MembershipAfter& change,
                                                    std::uint64_t epoch) {
  mls::GroupExtension next =
      groups::next_membership_extension(current, change.before, change.after, epoch, std::nullopt);
  if (mls::serialize_group_extension(next) == mls::serialize_group_extension(current))
    return std::nullopt;
  return next;
}

// One group's devices of `x` brought in line with x's current ones. Answers whether the group
// is complete (nothing left to wait for).
bool sync_group(Client& client, const std::string& x, const Bytes& group,
                const std::set<DeviceKey>& current, const std::vector<identity::ChainStep>& steps,
                std::vector<ClientEvent>& events) {
  mls::GroupExtension ext;
  try {
    ext = mls::group_extension(client.mls, group);
  } catch (const Error&) {
    return true;
  }
  const auto members = mls::group_members(client.mls, group);
  std::vector<mls::MemberIdentity> removals;
  std::set<DeviceKey> present;
  for (const auto& m : members) {
    if (m.identity_id != x) continue;
    const auto k = key_of(m);
    if (!k) continue;
    present.insert(*k);
    if (!current.contains(*k) && *k != client.device_key) removals.push_back(m);
  }
  if (present.empty()) return true;
  std::vector<DeviceKey> additions;
  for (const auto& k : current)
    if (!present.contains(k)) additions.push_back(k);
  std::vector<Bytes> packages;
  if (!additions.empty()) {
    try {
      packages = contacts::claim_key_packages(client, x, additions, group);
    } catch (const Error&) {
    }
  }
  const bool complete = packages.size() >= additions.size();
  if (packages.empty() && removals.empty()) return complete;

  const auto wait_key = std::make_pair(group, x);
  const bool all_removed = removals.size() == present.size();
  if (!additions.empty() && packages.empty() && all_removed && rotated_away(steps, removals)) {
    const std::uint64_t now = platform::now();
    const auto [it, fresh] = client.device_sync_state.try_emplace(wait_key, now);
    if (now < it->second + 3600) return false;
  }
  client.device_sync_state.erase(wait_key);

  std::vector<mls::MemberIdentity> added;
  for (const Bytes& package : packages)
    added.push_back(mls::check_key_package(client.mls, package));
  // The group's Remove proposals go into this commit too, so they count.
  const groups::MembershipAfter change =
      groups::membership_after(members, mls::pending_removals(client.mls, group), removals, added);
  groups::check_group_size(ext, change);

  auto commit =
      mls::commit_members(client.mls, group, packages, removals,
                          extension_change(ext, change, mls::group_epoch(client.mls, group)));
  try {
    groups::commit_via_hub(client, group, std::move(commit), {x}, &events);
  } catch (const Error& e) {
    if (groups::is_stale_epoch(e)) return false;
    throw;
  }
  return complete;
}

void device_sync(Client& client, std::vector<ClientEvent>& events) {
  const std::uint64_t now = platform::now();
  if (client.device_sync.empty() || now < client.device_sync_at + 10) return;
  client.device_sync_at = now;
  const std::set<std::string> queue = client.device_sync;
  for (const auto& x : queue) {
    identity::ChainState state;
    try {
      state = groups::account_of(client, x);
    } catch (const Error& e) {
      events.push_back(event::Note{fill("device sync for {}: {}", {x, e.message()})});
      continue;
    }
    std::vector<identity::ChainStep> steps;
    if (auto stored = client.chains.find(x); stored != client.chains.end()) {
      try {
        steps = identity::validate_chain(stored->second);
      } catch (const Error&) {
      }
    }
    const std::set<DeviceKey> current = identity::device_keys(state);
    if (x == client.id) {
      if (!current.contains(client.device_key)) {
        client.device_sync.erase(x);
        continue;
      }
      if (!state.handle.empty()) client.handle = state.handle;
    } else if (auto peer = client.peers.find(x);
               peer != client.peers.end() && !state.handle.empty()) {
      peer->second.handle = state.handle;
    }
    bool complete = true;
    try {
      std::vector<Bytes> groups_of_x;
      for (const auto& [key, chat] : client.chats) {
        if (chat.left || chat.leaving || !chat.frozen.empty() || !chat.group) continue;
        if (x != client.id && !group_member_ids(client, *chat.group).contains(x)) continue;
        // A group whose own commit is still unsettled takes no other until it is.
        if (chat.unsent) {
          complete = false;
          continue;
        }
        groups_of_x.push_back(*chat.group);
      }
      for (const auto& group : groups_of_x)
        if (!sync_group(client, x, group, current, steps, events)) complete = false;
    } catch (const Error& e) {
      events.push_back(event::Note{fill("device sync for {}: {}", {x, e.message()})});
      continue;
    }
    if (complete) client.device_sync.erase(x);
  }
}

void pending_removals(Client& client, std::vector<ClientEvent>& events) {
  std::vector<Bytes> groups;
  for (const auto& [key, chat] : client.chats)
    if (!chat.left && !chat.leaving && chat.group && !chat.unsent) groups.push_back(*chat.group);
  for (const auto& group : groups) {
    try {
      const auto removals = mls::pending_removals(client.mls, group);
      if (removals.empty()) continue;
      if (std::any_of(removals.begin(), removals.end(),
                      [&](const auto& r) { return r.removed_identity == client.id; }))
        continue;
      const auto ext = mls::group_extension(client.mls, group);
      const groups::MembershipAfter change =
          groups::membership_after(mls::group_members(client.mls, group), removals, {}, {});
      groups::check_group_size(ext, change);
      // The leavers' own proposals go in by reference (the MLS layer folds every pending one
      // in): a Remove of someone else proposed by a member who isn't an admin breaks the
      // group rules, and every admin's device would refuse the commit.
      auto commit =
          mls::commit_members(client.mls, group, {}, {},
                              extension_change(ext, change, mls::group_epoch(client.mls, group)));
      groups::commit_via_hub(client, group, std::move(commit), {}, &events);
    } catch (const Error&) {
      // Tried again after the next pass.
    }
  }
}

}  // namespace

void after_sync(Client& client, std::vector<ClientEvent>& events) {
  // A device that fell behind beyond repair rejoins its chats as a new device, once the
  // evidence has held for a while.
  moving::rejoin_if_fell_behind(client, events);
  // A commit whose send had no clear answer is settled first, so that none stands in the way
  // of the commits below.
  groups::settle_unsent(client, events);
  // Messages whose send had no clear answer go again as they were sealed, oldest first.
  chats::flush_outbox(client, events);
  device_sync(client, events);
  pending_removals(client, events);
  groups::complete_approved_adds(client, events);
  for (const auto& [key, chat] : client.chats) {
    if (!chat.group) continue;
    try {
      mls::forget_past_epochs(client.mls, *chat.group);
    } catch (const Error&) {
      // A group the store can't read is reported where it is used.
    }
  }
  try {
    backup::refresh_backup(client, false);
  } catch (const Error& e) {
    events.push_back(
        event::AccountAlert{"notice", fill("Your backup couldn't be updated: {}", {e.message()})});
  }
}

}  // namespace corvane::client
