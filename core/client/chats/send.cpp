#include "core/client/chats/send.h"

#include <set>

#include "core/client/chats/chats.h"
#include "core/client/content/content.h"
#include "core/client/groups/commit.h"
#include "core/client/groups/process.h"
#include "core/client/history/history.h"
#include "core/client/store/store.h"
#include "core/diag.h"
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

namespace {

// How a post of a delivery ended: the hub took it, refused it for good, or left it open (no
// answer, a server failure, an answer that can't be read: the hub may have it).
enum class Outcome : std::uint8_t { sent, refused, unknown };
struct Posted {
  Outcome outcome = Outcome::unknown;
  std::optional<Error> error;  // why, unless sent
};

// A refusal that is final: the server took nothing and the same bytes won't fare better. One
// that may pass (a session to renew, a server asking for patience) is tried again later.
bool final_refusal(const Error& e) {
  if (!definitely_refused(e)) return false;
  const int status = e.api_error()->status;
  return status != 401 && status != 408 && status != 429;
}

// Encrypts the signed record for the group as it stands now, which spends a generation of this
// device's sending keys, and builds its delivery.
JsonValue seal(Client& client, std::span<const std::uint8_t> group, const std::string& record,
               bool ephemeral) {
  const auto plaintext =
      std::span(reinterpret_cast<const std::uint8_t*>(record.data()), record.size());
  const mls::Encrypted sealed = mls::encrypt_message(client.mls, group, plaintext);
  std::set<std::string> to;
  for (const auto& m : mls::group_members(client.mls, group)) to.insert(m.identity_id);
  to.insert(client.id);
  JsonValue delivery =
      groups::hub_message_json("mls", "app", to, group, sealed.epoch, sealed.message);
  if (ephemeral) delivery.set("ephemeral", true);
  return delivery;
}

// Posts a sealed delivery until the hub answers for it. A commit that reached the hub first
// leaves the message in a past epoch, which the hub refuses ("stale-epoch"), since members that
// joined with that commit could never read it: this device catches up and seals it again at
// the new epoch. `resealed` is called with each new delivery, which must be saved before it
// goes. Each try is one more commit it missed, so a few are plenty.
template <class Resealed>
Posted post_sealed(Client& client, std::span<const std::uint8_t> group, const std::string& record,
                   JsonValue delivery, bool ephemeral, std::vector<ClientEvent>& events,
                   const Resealed& resealed) {
  constexpr int tries = 4;
  for (int attempt = 1;; ++attempt) {
    const std::uint64_t epoch = json::get_uint(delivery, "epoch");
    std::optional<std::string> refused;
    try {
      refused = post_delivery(client, delivery,
                              Error::literal("the server answered no result for the message"));
    } catch (const Error& e) {
      if (!groups::is_stale_epoch(e))
        return {final_refusal(e) ? Outcome::refused : Outcome::unknown, e};
      refused = "stale-epoch";
    }
    if (!refused) return {Outcome::sent, std::nullopt};
    if (*refused != "stale-epoch")
      return {Outcome::refused, Error::composed(fill("send rejected: {}", {*refused}))};
    const Error behind = Error::literal(
        "this device couldn't catch up with the group, so the message wasn't sent");
    if (attempt == tries) return {Outcome::refused, behind};
    groups::catch_up(client, group, events);
    if (mls::group_epoch(client.mls, group) <= epoch) return {Outcome::refused, behind};
    // The delivery keeps its ID: the hub relayed nothing under it, and the outbox knows the
    // item by it.
    JsonValue id = *json::get(delivery, "id");
    delivery = seal(client, group, record, ephemeral);
    delivery.set("id", std::move(id));
    resealed(delivery);
  }
}

// The events a catch-up inside a command's send made go to the interface like any others.
struct Hand {
  Client& client;
  std::vector<ClientEvent> events;
  ~Hand() {
    for (auto& e : events) client.push(std::move(e));
  }
};

const JsonValue& id_of(const OutboxItem& item) {
  static const JsonValue none;
  const JsonValue* id = json::get(item.delivery, "id");
  return id ? *id : none;
}

OutboxItem* find_item(Client& client, const JsonValue& id) {
  for (OutboxItem& item : client.outbox)
    if (id_of(item) == id) return &item;
  return nullptr;
}

void remove_item(Client& client, const JsonValue& id) {
  std::erase_if(client.outbox, [&](const OutboxItem& item) { return id_of(item) == id; });
}

// The chat message that shows an item's state, when it is still there.
Message* shown_message(Client& client, const OutboxItem& item) {
  if (item.message.empty()) return nullptr;
  Chat* chat = chat_mut(client.chats, item.chat);
  return chat ? find_message_mut(item.message, chat->messages) : nullptr;
}

// An item the hub took: what was said goes on record, and unless the command that sent it is
// still running (and does this itself), the own change it carried is made here, as it would be
// had it come from another of this account's devices.
void taken(Client& client, const OutboxItem& item, bool live, std::vector<ClientEvent>& events) {
  const auto key = groups::chat_of_group(client, item.group);
  if (Message* m = shown_message(client, item)) {
    m->send_state = SendState::sent;
    m->send_error.clear();
  }
  if (!key) return;
  const signed_::SignedRecord record = signed_::parse_text(item.record);
  history::log_message(client, *key, record);
  if (live) return;
  try {
    const JsonValue body = json::parse(record.b);
    if (const JsonValue* content = json::get(body, "c"))
      if (auto e = content::apply_content(client, *key, client.id, true, *content, nullptr))
        events.push_back(std::move(*e));
  } catch (const Error& e) {
    diag::log("an own message that went out late couldn't be applied here: " + e.message());
  }
  events.push_back(event::ChatEvent{*key});
}

// An item that won't be sent. A message shows it; anything else is told in its chat, unless
// the command that sent it is still running and tells the user itself.
void not_sent(Client& client, const OutboxItem& item, const std::string& why, bool live,
              std::vector<ClientEvent>& events) {
  if (Message* m = shown_message(client, item)) {
    m->send_state = SendState::not_sent;
    m->send_error = why;
  } else if (!live && client.chats.contains(item.chat)) {
    chats::add_note(client, item.chat, fill("Something you sent here didn't go out: {}", {why}));
  }
  if (!live && client.chats.contains(item.chat)) events.push_back(event::ChatEvent{item.chat});
}

// Posts the outbox oldest first, until an item's outcome stays open (then the rest waits, so a
// chat still reads in the order written). `live` names the item of the command now sending,
// whose outcome is answered: an open one when an older item's stopped the rest.
std::optional<Posted> flush(Client& client, std::vector<ClientEvent>& events,
                            const JsonValue* live) {
  std::optional<Posted> answer;
  while (!client.outbox.empty()) {
    const OutboxItem item = client.outbox.front();
    const JsonValue& id = id_of(item);
    const bool is_live = live && *live == id;
    Posted posted;
    try {
      posted = post_sealed(client, item.group, item.record, item.delivery, false, events,
                           [&](const JsonValue& resealed) {
                             if (OutboxItem* kept = find_item(client, id))
                               kept->delivery = resealed;
                             store::save_profile(client);
                           });
    } catch (const Error& e) {
      posted = {Outcome::unknown, e};
    }
    if (posted.outcome == Outcome::unknown) {
      OutboxItem* kept = find_item(client, id);
      if (kept && ++kept->tries >= max_outbox_tries) {
        posted.outcome = Outcome::refused;
        posted.error = Error::composed(
            fill("the server didn't answer after {} tries: {}",
                 {std::to_string(max_outbox_tries), posted.error->message()}));
      }
    }
    if (posted.outcome == Outcome::unknown) {
      // The command's own item waits behind this one, for the same reason.
      if (live) answer = posted;
      break;
    }
    if (posted.outcome == Outcome::sent)
      taken(client, item, is_live, events);
    else
      not_sent(client, item, posted.error->message(), is_live, events);
    remove_item(client, id);
    if (is_live) answer = posted;
  }
  return answer;
}

}  // namespace

void send_app_message(Client& client, std::span<const std::uint8_t> group,
                      const json::JsonValue& content, bool ephemeral, std::string_view shown) {
  const std::uint64_t ts = platform::now();
  if (ts > static_cast<std::uint64_t>(json::max_int)) defect("a send time is out of range");
  JsonValue body = JsonValue::object();
  body.set("id", client.id);
  body.set("group", JsonValue::bytes(group));
  body.set("ts", ts);
  body.set("c", content);
  const std::string record = signed_::to_text(signed_::sign("app-message", body, client.device));

  Hand hand{client, {}};
  JsonValue delivery = seal(client, group, record, ephemeral);
  const JsonValue* kind = json::get(content, "t");
  if (ephemeral || (kind && kind->as_text() && *kind->as_text() == "call")) {
    // Nothing of it is kept to send again (a typing mark or a call signal is worth nothing
    // later), but the generation it spent is on disk before it goes.
    const auto save = [&](const JsonValue&) { store::save_profile(client); };
    save(delivery);
    const Posted posted =
        post_sealed(client, group, record, delivery, ephemeral, hand.events, save);
    if (posted.outcome != Outcome::sent) throw *posted.error;
    return;
  }

  OutboxItem item;
  item.chat = groups::chat_of_group(client, group).value_or(ChatKey());
  item.group.assign(group.begin(), group.end());
  item.delivery = std::move(delivery);
  item.record = record;
  item.message = std::string(shown);
  const JsonValue id = id_of(item);
  client.outbox.push_back(std::move(item));
  try {
    store::save_profile(client);
  } catch (const Error&) {
    remove_item(client, id);
    throw;
  }

  const std::optional<Posted> posted = flush(client, hand.events, &id);
  if (posted && posted->outcome == Outcome::sent) return;  // the caller saves its change with it
  // The command fails, and what it did must not happen behind the user's back later: only a
  // message that shows its own state stays to go again. (A quit before this point leaves the
  // item, since nobody was told anything.)
  if (shown.empty()) remove_item(client, id);
  // What was settled counts after a restart too; the item itself is on disk already, so a
  // failing save here loses nothing that a restart wouldn't send again.
  try {
    store::save_profile(client);
  } catch (const Error& e) {
    diag::log("a send's outcome couldn't be saved: " + e.message());
  }
  if (!posted) throw Error::literal("the message wasn't sent");
  throw *posted->error;
}

void send_message(Client& client, std::span<const std::uint8_t> group,
                  const json::JsonValue& content, const ChatKey& key, Message message) {
  const std::string id = message.id;
  message.send_state = SendState::sending;
  message.send_error.clear();
  chat_mut(client.chats, key)->messages.push_back(std::move(message));
  try {
    send_app_message(client, group, content, false, id);
  } catch (const Error&) {
    Chat* chat = chat_mut(client.chats, key);
    Message* m = chat ? find_message_mut(id, chat->messages) : nullptr;
    const bool kept = std::any_of(client.outbox.begin(), client.outbox.end(),
                                  [&](const OutboxItem& i) { return i.message == id; });
    // Taken: the message shows how its send went, and goes again with the next pass if open.
    if (kept || (m && m->send_state != SendState::sending)) return;
    // Nothing of it was kept, so it leaves the chat and the command fails.
    if (chat && m) {
      auto& list = chat->messages;
      for (std::size_t i = list.size(); i > 0; --i)
        if (list[i - 1].id == id) {
          list.erase(i - 1);
          break;
        }
    }
    throw;
  }
}

void flush_outbox(Client& client, std::vector<ClientEvent>& events) {
  flush(client, events, nullptr);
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
