/*
 * Takes this device's commits to a group's hub and brings the chat record in step with the answer.
 * commit_via_hub reads the group while the commit is still staged, sends it, and gives both to
 * own_commit_applied, which works out who is gone and passes that to commit_applied. A send with
 * no clear answer leaves its delivery in the chat's `unsent`; settle_unsent later sends that same
 * delivery again and ends in the same own_commit_applied. Leaving takes a separate path:
 * send_leave posts removal proposals, which another member has to commit.
 */
#include "core/client/groups/commit.h"

#include "core/client/chats/send.h"
#include "core/client/groups/process.h"
#include "core/platform/clock.h"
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
  // Whichever commit ended the epoch, a staged one of that epoch is void now.
  chat.unsent.reset();
  // Replacing the epoch's entry makes recording repeatable: a commit recorded twice still leaves
  // one entry, now at the back.
  std::erase_if(chat.applied, [&](const AppliedCommit& a) { return a.epoch == epoch; });
  // Trimming comes before the push, so a full list of 64 loses its front entry, drops to 63 and
  // ends at 64 again.
  if (chat.applied.size() >= 64) chat.applied.erase(chat.applied.begin());
  const auto hash = identity::sha256(commit);
  chat.applied.push_back({epoch, Bytes(hash.begin(), hash.end())});
}

bool is_stale_epoch(const Error& error) {
  if (const api::ApiError* refusal = error.api_error(); refusal && refusal->code == "stale-epoch")
    return true;
  // The same refusal comes in two shapes: an API error with a code, or a rejected commit with a
  // reason. Both must count as a lost race, or callers would treat it as a real failure.
  const auto* rejected = dynamic_cast<const chats::CommitRejected*>(&error);
  return rejected && rejected->reason == "stale-epoch";
}

OwnCommitBefore own_commit_before(Client& client, std::span<const std::uint8_t> group) {
  OwnCommitBefore before;
  before.members = mls::group_members(client.mls, group);
  // `emplace` keeps the first proposer found for a person. If A and then B propose removing
  // devices of C, C stays mapped to A.
  for (const auto& r : mls::pending_removals(client.mls, group))
    before.proposers.emplace(r.removed_identity, r.proposer_identity);
  return before;
}

void own_commit_applied(Client& client, std::span<const std::uint8_t> group, std::uint64_t epoch,
                        std::span<const std::uint8_t> commit, const OwnCommitBefore& before,
                        std::vector<ClientEvent>& events) {
  std::set<std::string> after;
  try {
    after = people_of(mls::group_members(client.mls, group));
  } catch (const Error&) {
  }
  std::map<std::string, std::string> removals = before.proposers;
  // People missing afterwards without a recorded proposer are put down to this account. With A, B
  // and C before, only A after, and B's removal proposed by B, the result is B → B and C → this
  // account.
  for (const auto& person : people_of(before.members))
    if (!after.contains(person)) removals.emplace(person, client.id);
  // The caller's list may already hold events of other chats, so growth is what counts, not
  // whether it is empty.
  const std::size_t had = events.size();
  commit_applied(client, group, epoch, commit, before.members, after, client.id, removals, events);
  // The chat changed even without a note: a failed send it showed is settled.
  if (events.size() == had)
    if (const auto key = chat_of_group(client, group)) events.push_back(event::ChatEvent{*key});
}

std::vector<mls::MemberIdentity> commit_via_hub(Client& client, std::span<const std::uint8_t> group,
                                                mls::CommitOutput bundle,
                                                const std::vector<std::string>& welcome_to,
                                                std::vector<ClientEvent>* events) {
  const auto key = chat_of_group(client, group);
  const std::uint64_t epoch = bundle.epoch;
  // Epoch and commit bytes are copied out here because `bundle` is moved into the send below, and
  // both are needed again afterwards.
  const Bytes commit = bundle.commit;
  OwnCommitBefore before;
  try {
    before = own_commit_before(client, group);
  } catch (const Error&) {
    // The send fails on the same group and drops the staged commit.
  }
  std::vector<mls::MemberIdentity> members;
  try {
    members = chats::send_commit(client, group, std::move(bundle), welcome_to);
  } catch (const Error& e) {
    if (!is_stale_epoch(e) && key) {
      Chat& chat = client.chats.at(*key);
      // Only the first failure sets the time, so repeated failures keep showing when the trouble
      // began.
      if (chat.fail_since == 0) chat.fail_since = platform::now();
    }
    throw;
  }
  std::vector<ClientEvent> queued;
  own_commit_applied(client, group, epoch, commit, before, events ? *events : queued);
  for (auto& e : queued) client.push(std::move(e));
  return members;
}

namespace {

void settle_one(Client& client, const ChatKey& key, std::vector<ClientEvent>& events) {
  Chat& chat = client.chats.at(key);
  // Group and delivery are copied, not referenced: recording an applied commit resets `unsent`,
  // and a catch-up may change the chat itself.
  const Bytes group = *chat.group;
  const json::JsonValue delivery = *chat.unsent;
  const std::uint64_t epoch = json::get_uint(delivery, "epoch");
  const Bytes commit = json::get_bytes(delivery, "data");
  bool staged = false;
  // A staged commit belongs to the epoch it was made in. Once the group has moved past that epoch,
  // or the chat was left, there is nothing to send again.
  if (!chat.left && mls::group_epoch(client.mls, group) == epoch) {
    try {
      // The group's own copy of a staged commit is known without reading it.
      const auto incoming =
          mls::process_message(client.mls, commit, [](const mls::IncomingCommit&) {
            // Throwing here stops another member's commit from being processed as a side effect of
            // this check; the catch below then leaves `staged` false.
            throw Error::literal("not this device's staged commit");
          });
      const auto* own = std::get_if<mls::IncomingOwnCommit>(&incoming);
      staged = own && own->pending;
    } catch (const Error&) {
    }
  }
  if (!staged) {
    chat.unsent.reset();
    return;
  }
  // Must be read before the resend: merging the commit changes the members and uses up the pending
  // removals.
  const OwnCommitBefore before = own_commit_before(client, group);
  try {
    chats::resend_commit(client, group, delivery);
  } catch (const Error& e) {
    if (!is_stale_epoch(e)) throw;
    // The hub has a commit for this epoch: this one, taken the first time, or another
    // member's. Catching up applies it either way; none coming means none is there.
    catch_up(client, group, events);
    // An unchanged epoch means the catch-up brought no commit, so the staged one is cleared to let
    // the group stage a new one.
    if (mls::group_epoch(client.mls, group) == epoch) mls::clear_pending_commit(client.mls, group);
    // The chat is looked up again by key, since the catch-up may have removed it and left `chat`
    // dangling.
    if (Chat* c = chat_mut(client.chats, key)) c->unsent.reset();
    return;
  }
  own_commit_applied(client, group, epoch, commit, before, events);
}

}  // namespace

void settle_unsent(Client& client, std::vector<ClientEvent>& events) {
  // Keys are collected first because settling can change `client.chats`, which would upset a loop
  // running over it.
  std::vector<ChatKey> keys;
  for (const auto& [key, chat] : client.chats)
    if (chat.unsent && chat.group) keys.push_back(key);
  for (const auto& key : keys) {
    try {
      settle_one(client, key, events);
    } catch (const Error&) {
      // The outcome is unknown again (or the hub can't be asked): the next pass tries again.
    }
  }
}

JsonValue hub_message_json(std::string_view kind, std::string_view mls_kind,
                           const std::set<std::string>& recipients,
                           std::span<const std::uint8_t> group, std::uint64_t epoch,
                           std::span<const std::uint8_t> message) {
  // JSON integers here stop at `json::max_int`, so a larger epoch couldn't be written faithfully.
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
  // Members are listed per device; the set reduces them to one recipient per account.
  for (const auto& m : mls::group_members(client.mls, group)) recipients.insert(m.identity_id);
  json::Array deliveries;
  for (const auto& message : proposals.messages)
    deliveries.push_back(
        hub_message_json("mls", "proposal", recipients, group, proposals.epoch, message));
  JsonValue body = JsonValue::object();
  body.set("deliveries", std::move(deliveries));
  const JsonValue answer = client.api.request("POST", "send", body);
  // The first delivery not marked "sent" ends the loop with an error, though deliveries listed
  // before it have already gone out. A result without error text gives an empty reason.
  for (const auto& result : json::get_array(answer, "results")) {
    const JsonValue* status = json::get(result, "status");
    if (status && status->as_text() && *status->as_text() == "sent") continue;
    const JsonValue* error = json::get(result, "error");
    throw Error::composed(fill("leave rejected: {}",
                               {error && error->as_text() ? *error->as_text() : std::string()}));
  }
}

}  // namespace corvane::client::groups
