/*
 * Sends a group's commits and leave proposals to the hub and keeps the chat's record of how that
 * went. `commit_via_hub` passes a commit on; success goes to `record_applied`, which clears the
 * failure times, while a failure other than a lost race starts the clock that the stuck check
 * reads. `send_leave` wraps each proposal with `hub_message_json` and posts them in one request.
 */
#include "core/client/groups_commit.h"

#include "core/client/chats_send.h"
#include "core/platform_clock.h"
#include "crypto/random.h"

namespace corvane::client::groups {

using json::JsonValue;

std::optional<ChatKey> chat_of_group(const Client& client, std::span<const std::uint8_t> group) {
  for (const auto& [key, chat] : client.chats)
    if (chat.group &&
        std::equal(chat.group->begin(), chat.group->end(), group.begin(), group.end()))
      return key;
  return std::nullopt;
}

void record_applied(Chat& chat, std::uint64_t epoch, std::span<const std::uint8_t> commit) {
  chat.fail_since = 0;
  chat.undecided_since = 0;
  // The epoch's old entry goes before the size check, so recording an epoch again in a full list
  // of 64 pushes out no other entry. A new epoch drops the front one, leaving 63 before the
  // append.
  std::erase_if(chat.applied, [&](const AppliedCommit& a) { return a.epoch == epoch; });
  if (chat.applied.size() >= 64) chat.applied.erase(chat.applied.begin());
  const auto hash = identity::sha256(commit);
  chat.applied.push_back({epoch, Bytes(hash.begin(), hash.end())});
}

// The hub's code can arrive in two forms, as an API refusal or as a `CommitRejected`, and both
// must be recognised for the caller to retry.
bool is_stale_epoch(const Error& error) {
  if (const api::ApiError* refusal = error.api_error(); refusal && refusal->code == "stale-epoch")
    return true;
  const auto* rejected = dynamic_cast<const chats::CommitRejected*>(&error);
  return rejected && rejected->reason == "stale-epoch";
}

std::vector<mls::MemberIdentity> commit_via_hub(Client& client, std::span<const std::uint8_t> group,
                                                mls::CommitOutput bundle,
                                                const std::vector<std::string>& welcome_to) {
  const auto key = chat_of_group(client, group);
  // Copied now because `bundle` is moved into the send, and `record_applied` needs both
  // afterwards.
  const std::uint64_t epoch = bundle.epoch;
  const Bytes commit = bundle.commit;
  try {
    auto members = chats::send_commit(client, group, std::move(bundle), welcome_to);
    if (key) record_applied(client.chats.at(*key), epoch, commit);
    return members;
  } catch (const Error& e) {
    if (!is_stale_epoch(e) && key) {
      Chat& chat = client.chats.at(*key);
      // Only the first failure sets the time, so repeated attempts don't restart the hour after
      // which the chat counts as stuck.
      if (chat.fail_since == 0) chat.fail_since = platform::now();
    }
    throw;
  }
}

JsonValue hub_message_json(std::string_view kind, std::string_view mls_kind,
                           const std::set<std::string>& recipients,
                           std::span<const std::uint8_t> group, std::uint64_t epoch,
                           std::span<const std::uint8_t> message) {
  // JSON integers here end at `max_int`; a larger epoch is treated as a programming error rather
  // than sent.
  if (epoch > static_cast<std::uint64_t>(json::max_int)) defect("an epoch is out of range");
  JsonValue delivery = JsonValue::object();
  delivery.set("id", JsonValue::bytes(crypto::random_bytes(16)));
  delivery.set("kind", std::string(kind));
  delivery.set("to", json::text_set_values(recipients));
  delivery.set("group", JsonValue::bytes(group));
  delivery.set("epoch", epoch);
  delivery.set("mls", std::string(mls_kind));
  delivery.set("data", JsonValue::bytes(message));
  return delivery;
}

void send_leave(Client& client, std::span<const std::uint8_t> group) {
  const mls::Proposals proposals = mls::propose_removals(client.mls, group, client.id);
  std::set<std::string> recipients;
  // The set folds a person's several devices into one recipient.
  for (const auto& m : mls::group_members(client.mls, group)) recipients.insert(m.identity_id);
  json::Array deliveries;
  for (const auto& message : proposals.messages)
    deliveries.push_back(
        hub_message_json("mls", "proposal", recipients, group, proposals.epoch, message));
  JsonValue body = JsonValue::object();
  body.set("deliveries", std::move(deliveries));
  const JsonValue answer = client.api.request("POST", "send", body);
  for (const auto& result : json::get_array(answer, "results")) {
    const JsonValue* status = json::get(result, "status");
    // Only the status "sent" passes. The first other result, or one without a status, fails the
    // whole leave, with an empty reason if the hub gave none.
    if (status && status->as_text() && *status->as_text() == "sent") continue;
    const JsonValue* error = json::get(result, "error");
    throw Error::composed(fill("leave rejected: {}",
                               {error && error->as_text() ? *error->as_text() : std::string()}));
  }
}

}  // namespace corvane::client::groups
