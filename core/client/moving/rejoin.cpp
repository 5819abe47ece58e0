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

void rejoin_as_new_device(Client& client) {
  const identity::ChainState state = devices::own_state(client);
  const auto own = state.devices.find(client.device_key);
  if (own == state.devices.end())
    throw Error::literal(
        "this device isn't on the account anymore: link it again from another device, or use "
        "your recovery code");
  const std::string name = own->second.empty() ? "Device" : own->second;

  crypto::Secret fresh = crypto::ed25519::generate();
  const identity::DeviceKey fresh_key = crypto::ed25519::public_key(fresh);
  devices::append_chain_entry(
      client, state,
      {identity::op::remove_device(client.device_key), identity::op::add_device(fresh_key, name)});
  client.rejoined_at = platform::now();

  // Moving the new secret in wipes the old one.
  client.device = std::move(fresh);
  client.device_key = fresh_key;
  // The old inbox went with the old device: a cursor of it means nothing to the new one.
  client.unacked.reset();

  client.mls = mls::new_context(client.id, client.device, client.device_key);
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

  client.api.set_token(std::nullopt);
  resume_session(client);
  upload_key_packages(client, true);

  client.device_sync.insert(client.id);
  client.device_sync_at = 0;
  client.alert("notice",
               "This device was offline too long to catch up. It's been re-added to your chats.");
  store::save_profile(client);
}

}  // namespace corvane::client::moving
