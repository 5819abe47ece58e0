#include "core/client/verify/verify.h"

#include <algorithm>
#include <span>

#include "core/client/chats/send.h"
#include "core/client/content/content.h"
#include "core/client/mod.h"
#include "core/platform/clock.h"
#include "crypto/hash.h"
#include "crypto/random.h"

namespace corvane::client::verify {
namespace {

using json::JsonValue;

constexpr std::string_view commit_label = "quendary code commit";
constexpr std::string_view code_alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Seconds from `then` to `now`; a `then` in the future counts as no time at all.
std::uint64_t age(std::uint64_t then, std::uint64_t now) { return now > then ? now - then : 0; }

bool bytes_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

bool wins_tie(const VerifyState& current, const RoundId& theirs, std::uint64_t now) {
  if (current.theirs || !std::holds_alternative<std::monostate>(current.outcome)) return true;
  if (age(current.started, now) >= tie_window) return true;
  // Byte-wise order of equal-length arrays is the order of the big-endian numbers.
  return bytes_less(theirs, current.id);
}

VerifyState new_round(const RoundId& id, std::uint64_t epoch, const VerifyState* current,
                      std::uint64_t now) {
  VerifyState round;
  round.id = id;
  round.mine = crypto::random_secret(32);
  round.epoch = epoch;
  round.started = now;
  if (current != nullptr && age(current->started, now) < carry_window) {
    round.retry = current->retry || std::holds_alternative<Code>(current->outcome);
    round.restarts = current->restarts;
  }
  return round;
}

Commitment commitment(std::span<const std::uint8_t> secret) {
  Bytes input(commit_label.begin(), commit_label.end());
  input.insert(input.end(), secret.begin(), secret.end());
  const Commitment out = crypto::sha256(input);
  crypto::wipe(input.data(), input.size());
  return out;
}

std::string code_text(std::string_view own_id, std::string_view contact_id,
                      std::span<const std::uint8_t> epoch_authenticator,
                      std::span<const std::uint8_t, 32> own_head,
                      std::span<const std::uint8_t, 32> contact_head,
                      std::span<const std::uint8_t> mine, std::span<const std::uint8_t> theirs) {
  const bool own_first = own_id < contact_id;
  const std::string_view id1 = own_first ? own_id : contact_id;
  const std::string_view id2 = own_first ? contact_id : own_id;
  const std::span<const std::uint8_t> h1 = own_first ? own_head : contact_head;
  const std::span<const std::uint8_t> h2 = own_first ? contact_head : own_head;
  const bool mine_first = bytes_less(mine, theirs);
  const std::span<const std::uint8_t> s1 = mine_first ? mine : theirs;
  const std::span<const std::uint8_t> s2 = mine_first ? theirs : mine;

  const JsonValue input(
      json::Array{"quendary/v1", "code", "contact",
                  json::Array{json::Array{id1, id2}, JsonValue::bytes(epoch_authenticator),
                              json::Array{JsonValue::bytes(h1), JsonValue::bytes(h2)}},
                  json::Array{JsonValue::bytes(s1), JsonValue::bytes(s2)}});
  std::string text = json::to_text(input);
  const auto digest = crypto::sha256(std::string_view(text));
  crypto::wipe(text.data(), text.size());

  // The first 40 bits, most significant first, as eight 5-bit characters.
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 5; ++i) bits = bits << 8 | digest[i];
  std::string code;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) code.push_back('-');
    code.push_back(code_alphabet[(bits >> (35 - 5 * i)) & 31]);
  }
  return code;
}

DirectContact direct_contact(const Client& client, std::string_view key) {
  const auto it = client.chats.find(std::string(key));
  if (it == client.chats.end()) throw Error::literal("no such chat");
  const Chat& chat = it->second;
  if (chat.kind != ChatKind::direct)
    throw Error::literal("verification codes are for direct chats");
  if (!chat.peer || chat.peer->empty()) throw Error::literal("no contact in this chat");
  if (!chat.group) throw Error::literal("the chat isn't set up yet");
  return {*chat.peer, *chat.group};
}

void resend_commit(Client& client, std::span<const std::uint8_t> group, const VerifyState& round) {
  const Commitment c = commitment(round.mine.view());
  chats::send_app_message(client, group,
                          content::verify_commit_content(platform::now(), round.id, c), false);
}

void send_commit(Client& client, std::string_view key, std::span<const std::uint8_t> group,
                 bool retry, std::uint8_t restarts) {
  RoundId id;
  crypto::random_fill(id);
  const std::uint64_t epoch = mls::group_epoch(client.mls, group);
  VerifyState round;
  round.id = id;
  round.epoch = epoch;
  round.started = platform::now();
  round.mine = crypto::random_secret(32);
  round.retry = retry;
  round.restarts = std::min(restarts, max_restarts);
  resend_commit(client, group, round);
  client.rounds.insert_or_assign(std::string(key), std::move(round));
}

}  // namespace corvane::client::verify
