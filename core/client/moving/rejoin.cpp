#include "core/client/moving/rejoin.h"

#include "core/client/devices/chain.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "crypto/ed25519.h"

namespace corvane::client::moving {

FellBehind weigh_fell_behind(Client& client, bool evidence, std::uint64_t now) {
  if (!evidence) {
    // One clean pass is enough to doubt the earlier signal: the next one starts over.
    client.fell_behind_since = 0;
    client.rejoin_held_told = false;
    return FellBehind::nothing;
  }
  if (client.fell_behind_since == 0) {
    client.fell_behind_since = now;
    return FellBehind::nothing;
  }
  // A clock set back since the first sign reads as not yet long enough.
  if (now < client.fell_behind_since || now - client.fell_behind_since < rejoin_confirm_after)
    return FellBehind::nothing;
  // A re-join "in the future" (the clock was set back since) counts from now, so it holds
  // for a day and not until the clock gets there again.
  if (client.rejoined_at > now) client.rejoined_at = now;
  if (client.rejoined_at != 0 && now - client.rejoined_at < rejoin_at_most_every) {
    if (client.rejoin_held_told) return FellBehind::nothing;
    client.rejoin_held_told = true;
    return FellBehind::held;
  }
  client.fell_behind_since = 0;
  client.rejoin_held_told = false;
  return FellBehind::rejoin;
}

void rejoin_if_fell_behind(Client& client, std::vector<ClientEvent>& events) {
  const bool evidence = client.inbox_gap;
  client.inbox_gap = false;
  switch (weigh_fell_behind(client, evidence, platform::now())) {
    case FellBehind::nothing:
      return;
    case FellBehind::held:
      events.push_back(event::AccountAlert{
          "notice",
          "This device fell too far behind to catch up again. It already rejoined its chats "
          "as a new device less than a day ago, so it waits a day before it does that again."});
      return;
    case FellBehind::rejoin:
      try {
        rejoin_as_new_device(client);
      } catch (const Error& e) {
        events.push_back(event::AccountAlert{
            "notice", fill("This device fell too far behind and couldn't rejoin its chats as a "
                           "new device: {}.",
                           {e.message()})});
      }
      return;
  }
}

namespace {

// The local half of a re-join, once the chain lists the fresh key: the device becomes the new
// one, with an empty MLS state and every chat detached from its group.
void become_new_device(Client& client, crypto::Secret fresh) {
  client.rejoined_at = platform::now();
  // Moving the new secret in wipes the old one.
  client.device_key = crypto::ed25519::public_key(fresh);
  client.device = std::move(fresh);
  drop_rotation(client);
  // The old inbox went with the old device: a cursor of it means nothing to the new one.
  client.unacked.reset();

  client.mls = mls::new_context(client.id, client.device, client.device_key);
  // The new key has no key packages on the server yet: the mark has every sign-in upload
  // them until one succeeds, their private keys on disk before they go, so that a quit
  // during the upload never leaves the server handing out packages this device can't open.
  client.needs_key_packages = true;
  for (auto& [key, chat] : client.chats) {
    chat.group.reset();
    chat.frozen.clear();
    chat.fail_since = 0;
    chat.leaving = false;
    // A commit staged or waiting in the thrown-away state can't be sent or decided any more.
    chat.unsent.reset();
    chat.undecided_since = 0;
  }
  client.chains.clear();
}

// What follows signing in as the new device, whose sign-in uploaded the key packages for the
// groups to take it in with: the device sync that has them do so.
void announce_new_device(Client& client) {
  client.device_sync.insert(client.id);
  client.device_sync_at = 0;
  client.alert("notice",
               "This device was offline too long to catch up. It's been re-added to your chats.");
  store::save_profile(client);
}

// Whether a failed request was certainly refused, so that nothing it asked for happened.
bool refused(const Error& e) {
  const api::ApiError* refusal = e.api_error();
  return refusal && refusal->status >= 400 && refusal->status < 500;
}

}  // namespace

void drop_rotation(Client& client) {
  if (!client.pending_rotation) return;
  crypto::wipe(client.pending_rotation->data(), client.pending_rotation->size());
  client.pending_rotation.reset();
}

void rejoin_as_new_device(Client& client) {
  // A re-join whose outcome is still open is settled first: it may have made this device
  // another one already.
  if (client.pending_rotation && settle_rotation(client)) return;
  const identity::ChainState state = devices::own_state(client);
  const auto own = state.devices.find(client.device_key);
  if (own == state.devices.end())
    throw Error::literal(
        "this device isn't on the account anymore: link it again from another device, or use "
        "your recovery code");
  const std::string name = own->second.empty() ? "Device" : own->second;

  crypto::Secret fresh = crypto::ed25519::generate();
  const identity::DeviceKey fresh_key = crypto::ed25519::public_key(fresh);
  // Once the entry is on the chain the old key no longer signs in: the fresh one is on disk
  // before it goes out, so that a quit in between leaves a profile that can finish the swap.
  client.pending_rotation = Bytes(fresh.view().begin(), fresh.view().end());
  try {
    store::save_profile(client);
  } catch (const Error&) {
    drop_rotation(client);
    throw;
  }
  try {
    devices::append_chain_entry(client, state,
                                {identity::op::remove_device(client.device_key),
                                 identity::op::add_device(fresh_key, name)});
  } catch (const Error& e) {
    // Without a clear refusal the entry may be on the chain: the next sign-in looks.
    if (refused(e)) {
      drop_rotation(client);
      store::save_profile(client);
    }
    throw;
  }

  become_new_device(client, std::move(fresh));
  client.api.set_token(std::nullopt);
  resume_session(client);
  announce_new_device(client);
}

bool settle_rotation(Client& client) {
  if (!client.pending_rotation) return false;
  crypto::Secret fresh(*client.pending_rotation);
  const identity::DeviceKey fresh_key = crypto::ed25519::public_key(fresh);
  const identity::ChainState state = devices::own_state(client);
  if (!state.devices.contains(fresh_key)) {
    // The entry never made it: the old key is still this device's.
    drop_rotation(client);
    store::save_profile(client);
    return false;
  }
  become_new_device(client, std::move(fresh));
  // Saved before signing in, so that the new key stays this device's whatever fails next.
  store::save_profile(client);
  client.api.set_token(std::nullopt);
  sign_in(client);
  announce_new_device(client);
  return true;
}

}  // namespace corvane::client::moving
