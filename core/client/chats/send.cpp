#include "core/client/chats/send.h"

#include <set>

#include "core/client/groups/commit.h"
#include "core/client/groups/process.h"
#include "core/client/history/history.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "crypto/random.h"

namespace corvane::client::chats {

namespace {

using json::JsonValue;

// A refusal the hub or the server stated; anything else leaves the outcome open.
bool definitely_refused(const Error& e) {
  const api::ApiError* refusal = e.api_error();
  return refusal && refusal->status >= 400 && refusal->status < 500;
}

}  // namespace

std::optional<std::string> post_delivery(Client& client, JsonValue delivery,
                                         const Error& no_result) {
  JsonValue request = JsonValue::object();
  request.set("deliveries", json::Array{std::move(delivery)});
  const JsonValue answer = client.api.request("POST", "send", request);
  const json::Array& results = json::get_array(answer, "results");
  if (results.empty()) throw no_result;
  if (json::get_text(results.front(), "status") == "sent") return std::nullopt;
  const JsonValue* error = json::get(results.front(), "error");
  return error && error->as_text() ? *error->as_text() : std::string();
}

void send_app_message(Client& client, std::span<const std::uint8_t> group,
                      const json::JsonValue& content, bool ephemeral) {
  const std::uint64_t ts = platform::now();
  if (ts > static_cast<std::uint64_t>(json::max_int)) defect("a send time is out of range");
  JsonValue body = JsonValue::object();
  body.set("id", client.id);
  body.set("group", JsonValue::bytes(group));
  body.set("ts", ts);
  body.set("c", content);
  const signed_::SignedRecord record = signed_::sign("app-message", body, client.device);

  // Logged before it goes out: a send that fails later still leaves what was said on record.
  if (!ephemeral)
    if (const auto key = groups::chat_of_group(client, group))
      history::log_message(client, *key, record);

  const std::string text = signed_::to_text(record);
  const auto plaintext = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // A commit that reached the hub first leaves the message in a past epoch, which the hub
  // refuses ("stale-epoch"), since members that joined with that commit could never read it.
  // This device catches up and sends it again at the new epoch; each try is one more commit
  // it missed, so a few are plenty.
  constexpr int tries = 4;
  for (int attempt = 1;; ++attempt) {
    const mls::Encrypted sealed = mls::encrypt_message(client.mls, group, plaintext);
    std::set<std::string> to;
    for (const auto& m : mls::group_members(client.mls, group)) to.insert(m.identity_id);
    to.insert(client.id);
    JsonValue delivery =
        groups::hub_message_json("mls", "app", to, group, sealed.epoch, sealed.message);
    if (ephemeral) delivery.set("ephemeral", true);
    std::optional<std::string> refused;
    try {
      refused = post_delivery(client, std::move(delivery),
                              Error::literal("the server answered no result for the message"));
    } catch (const Error& e) {
      if (!groups::is_stale_epoch(e)) throw;
      refused = "stale-epoch";
    }
    if (!refused) return;
    if (*refused != "stale-epoch") throw Error::composed(fill("send rejected: {}", {*refused}));
    const Error behind = Error::literal(
        "this device couldn't catch up with the group, so the message wasn't sent");
    if (attempt == tries) throw behind;
    // What the catch-up changed (notes, membership) goes to the interface like any event.
    std::vector<ClientEvent> events;
    struct Hand {
      Client& client;
      std::vector<ClientEvent>& events;
      ~Hand() {
        for (auto& e : events) client.push(std::move(e));
      }
    };
    {
      const Hand hand{client, events};
      groups::catch_up(client, group, events);
    }
    if (mls::group_epoch(client.mls, group) <= sealed.epoch) throw behind;
  }
}

namespace {

// The staged commit is settled one way or the other: nothing is left to send again.
void settled(Client& client, std::span<const std::uint8_t> group) {
  if (const auto key = groups::chat_of_group(client, group)) client.chats.at(*key).unsent.reset();
}

// The hub may or may not have the commit. It stays staged, and its delivery goes on the chat
// so that housekeeping sends it again; without a chat nothing would, and it is dropped.
void outcome_unknown(Client& client, std::span<const std::uint8_t> group,
                     const JsonValue& delivery) {
  if (const auto key = groups::chat_of_group(client, group)) {
    client.chats.at(*key).unsent = delivery;
    return;
  }
  mls::clear_pending_commit(client.mls, group);
}

std::vector<mls::MemberIdentity> post_commit(Client& client, std::span<const std::uint8_t> group,
                                             const JsonValue& delivery,
                                             std::vector<mls::MemberIdentity> members,
                                             bool keep_if_stale) {
  JsonValue body = JsonValue::object();
  body.set("deliveries", json::Array{delivery});
  const auto refused = [&](const Error& e) {
    if (keep_if_stale && groups::is_stale_epoch(e)) return;
    mls::clear_pending_commit(client.mls, group);
    settled(client, group);
  };

  JsonValue answer;
  std::string status;
  const JsonValue* first = nullptr;
  try {
    answer = client.api.request("POST", "send", body);
    const json::Array& results = json::get_array(answer, "results");
    if (!results.empty()) {
      first = &results.front();
      status = json::get_text(*first, "status");
    }
  } catch (const Error& e) {
    if (definitely_refused(e))
      refused(e);
    else
      outcome_unknown(client, group, delivery);
    throw;
  }
  if (first == nullptr) {
    const CommitRejected e("no result for the commit");
    refused(e);
    throw e;
  }
  if (status == "sent") {
    settled(client, group);
    mls::merge_pending_commit(client.mls, group);
    return members;
  }
  const JsonValue* error = json::get(*first, "error");
  const CommitRejected e(error && error->as_text() ? *error->as_text() : std::string());
  refused(e);
  throw e;
}

}  // namespace

std::vector<mls::MemberIdentity> send_commit(Client& client, std::span<const std::uint8_t> group,
                                             mls::CommitOutput commit,
                                             const std::vector<std::string>& welcome_to) {
  struct Wipe {
    mls::CommitOutput& c;
    ~Wipe() { c.hub_key.secret = crypto::Secret(); }
  } wipe{commit};

  std::vector<mls::MemberIdentity> members;
  JsonValue delivery;
  try {
    const std::string hub = mls::group_extension(client.mls, group).hub;
    members = mls::group_members(client.mls, group);

    JsonValue request_body = JsonValue::object();
    request_body.set("group", JsonValue::bytes(group));
    request_body.set("epoch", commit.epoch);
    const auto hash = identity::sha256(commit.commit);
    request_body.set("hash", JsonValue::bytes(hash));
    request_body.set("next", JsonValue::bytes(commit.next_hub_key));
    const signed_::SignedRecord request =
        signed_::sign("commit-request", request_body, commit.hub_key.secret);

    std::set<std::string> to;
    for (const auto& m : members) to.insert(m.identity_id);
    delivery = groups::hub_message_json("mls", "commit", to, group, commit.epoch, commit.commit);
    delivery.set("commit", signed_::to_value(request));
    if (commit.welcome) {
      JsonValue welcome = JsonValue::object();
      welcome.set("id", JsonValue::bytes(crypto::random_bytes(16)));
      json::Array recipients;
      for (const auto& id : welcome_to) recipients.emplace_back(id);
      welcome.set("to", std::move(recipients));
      welcome.set("data", JsonValue::bytes(*commit.welcome));
      delivery.set("welcomes", json::Array{std::move(welcome)});
    }
    if (hub != client.server) delivery.set("hub", hub);
  } catch (const Error&) {
    // Nothing went out: a commit left staged would only stand in the way of the next one.
    mls::clear_pending_commit(client.mls, group);
    throw;
  }
  // Once posted, the commit may be the group's next step whatever happens here: a quit
  // before the save would leave a profile that can't apply it (a device can't process its
  // own path). So the staged commit and its delivery, kept as not yet settled, are on disk
  // first; the answer then settles them as usual.
  if (const auto key = groups::chat_of_group(client, group))
    client.chats.at(*key).unsent = delivery;
  try {
    store::save_profile(client);
  } catch (const Error&) {
    mls::clear_pending_commit(client.mls, group);
    settled(client, group);
    throw;
  }
  return post_commit(client, group, delivery, std::move(members), false);
}

std::vector<mls::MemberIdentity> resend_commit(Client& client, std::span<const std::uint8_t> group,
                                               const json::JsonValue& delivery) {
  return post_commit(client, group, delivery, mls::group_members(client.mls, group), true);
}

}  // namespace corvane::client::chats
