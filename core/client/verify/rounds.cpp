#include "core/client/verify/rounds.h"

#include <algorithm>

#include "core/client/chats/chats.h"
#include "core/client/store/store.h"
#include "core/client/verify/verified.h"
#include "core/client/verify/verify.h"

namespace corvane::client::verify {

namespace {

constexpr std::string_view mismatch_note =
    "The verification codes didn't match. Someone may be in the middle of this chat: don't share "
    "anything sensitive until you've verified in person.";

// Whether the contact's devices, read afresh, hold one outside the verified record.
bool verified_devices_changed(Client& client, const std::string& contact) {
  if (!client.verified.contains(contact)) return false;
  const auto current = identity::device_keys(fresh_account(client, contact));
  // The read may have narrowed the record to the devices that are left; look it up again.
  const auto record = client.verified.find(contact);
  if (record == client.verified.end()) return false;
  const auto& devices = record->second.devices;
  return !std::includes(devices.begin(), devices.end(), current.begin(), current.end());
}

}  // namespace

void start(Client& client, std::string_view chat) {
  const ChatKey key = chats::resolve_chat(client, chat);
  const DirectContact direct = direct_contact(client, key);
  send_commit(client, key, direct.group, false, 0);
  store::save_profile(client);
}

int stage(const Client& client, std::string_view key) {
  const auto round = client.rounds.find(std::string(key));
  return round != client.rounds.end() && round->second.retry ? 1 : 0;
}

std::optional<VerifyOutcome> shown_code(const Client& client, std::string_view key) {
  const auto round = client.rounds.find(std::string(key));
  if (round == client.rounds.end()) return std::nullopt;
  return round->second.outcome;
}

void confirm(Client& client, std::string_view chat, bool matches) {
  const ChatKey key = chats::resolve_chat(client, chat);
  const DirectContact direct = direct_contact(client, key);
  const auto round = client.rounds.find(key);
  if (round == client.rounds.end() || !std::holds_alternative<Code>(round->second.outcome))
    throw Error::literal("no code to confirm yet");
  const bool retry = round->second.retry;
  const std::uint8_t restarts = round->second.restarts;

  if (matches) {
    mark_verified(client, key, direct.contact,
                  fill("You verified @{}.", {handle_of(client, direct.contact)}));
    client.rounds.erase(key);
  } else if (retry) {
    if (verified_devices_changed(client, direct.contact)) client.verified.erase(direct.contact);
    client.rounds.erase(key);
    chats::add_note(client, key, std::string(mismatch_note));
  } else {
    send_commit(client, key, direct.group, true, restarts);
  }
  store::save_profile(client);
}

void cancel(Client& client, std::string_view key) {
  client.rounds.erase(std::string(key));
  store::save_profile(client);
}

}  // namespace corvane::client::verify
