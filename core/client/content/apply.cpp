// The receiving side of application content: one content that arrived in a chat becomes
// changes of the client and at most one event.

#include <algorithm>

#include "core/client/chains.h"
#include "core/client/chats/chats.h"
#include "core/client/chats/send.h"
#include "core/client/content/content.h"
#include "core/client/groups/account.h"
#include "core/client/groups/add.h"
#include "core/client/groups/rules.h"
#include "core/client/media/media.h"
#include "core/platform/clock.h"

#include "core/client/verify/verified.h"
#include "core/client/verify/verify.h"
#include "core/unicode.h"

namespace corvane::client::content {

namespace {

using json::JsonValue;
using Event = std::optional<ClientEvent>;

constexpr std::string_view mismatch_text =
    "Their app's answer didn't match what it committed to. Someone may be in the middle; "
    "verify in person.";
constexpr std::string_view kept_changing_text =
    "The chat kept changing during verification (someone's devices changed). Try again in a "
    "minute.";

bool flag(const JsonValue& content, std::string_view key) {
  const JsonValue* member = json::get(content, key);
  const bool* b = member ? member->as_bool() : nullptr;
  return b != nullptr && *b;
}

const std::string* optional_text(const JsonValue& content, std::string_view key) {
  const JsonValue* member = json::get(content, key);
  return member ? member->as_text() : nullptr;
}

Chat* find_chat(Client& client, std::string_view key) { return chat_mut(client.chats, key); }

bool holds(Client& client, std::string_view key, std::string_view id) {
  const Chat* chat = find_chat(client, key);
  return chat != nullptr && has_message(chat->messages, id);
}

// A received list member: none when absent, else it must be an array.
std::vector<JsonValue> read_list(const JsonValue& content, std::string_view key,
                                 std::string_view not_a_list,
                                 std::vector<JsonValue> (*read)(const json::Array&)) {
  const JsonValue* member = json::get(content, key);
  if (member == nullptr) return {};
  const json::Array* list = member->as_array();
  if (list == nullptr) throw Error::literal(std::string(not_a_list));
  return read(*list);
}

ClientEvent new_message_event(const Client& client, const ChatKey& key, const std::string& sender,
                              bool own, std::string summary, std::uint64_t ts) {
  if (own) return event::Sent{key, std::move(summary), ts};
  return event::Message{key, handle_of(client, sender), std::move(summary), ts};
}

Event apply_text(Client& client, const ChatKey& key, const std::string& sender, bool own,
                 const JsonValue& content, std::uint64_t ts) {
  std::string body = json::get_text(content, "body");
  const std::string id = json::base64url(json::get_bytes(content, "id"));
  if (holds(client, key, id)) return std::nullopt;
  std::vector<JsonValue> files = read_list(content, "files", "files isn't a list", parse_files);
  std::vector<JsonValue> previews =
      read_list(content, "previews", "previews isn't a list", parse_previews);

  Message message;
  message.id = id;
  message.from = sender;
  // A reply that can't be read costs only the reply, not the message.
  if (const JsonValue* reply = json::get(content, "reply"))
    if (const auto bytes = json::as_bytes(*reply)) message.reply = json::base64url(*bytes);
  message.ask_receipt = flag(content, "receipt");
  std::string summary = !body.empty()   ? body
                        : files.empty() ? ""
                                        : media::files_summary(files, files.size());
  message.body = std::move(body);
  message.files = std::move(files);
  message.previews = std::move(previews);
  message.ts = ts;
  message.out = own;
  chats::push_message(client, key, std::move(message));
  return new_message_event(client, key, sender, own, std::move(summary), ts);
}

Event apply_file(Client& client, const ChatKey& key, const std::string& sender, bool own,
                 const JsonValue& content, std::uint64_t ts) {
  const JsonValue* ref = json::get(content, "ref");
  if (ref == nullptr) throw Error::literal("ref");
  std::vector<JsonValue> files = parse_files(json::Array{*ref});
  const std::string id = json::base64url(json::get_bytes(content, "id"));
  if (holds(client, key, id)) return std::nullopt;

  std::string summary = media::files_summary(files, files.size());
  Message message;
  message.id = id;
  message.from = sender;
  message.files = std::move(files);
  message.ts = ts;
  message.out = own;
  chats::push_message(client, key, std::move(message));
  return new_message_event(client, key, sender, own, std::move(summary), ts);
}

// The target of an edit or a deletion, when the sender may still change it.
Message* changeable(Client& client, const ChatKey& key, const std::string& sender,
                    std::string_view target) {
  Chat* chat = find_chat(client, key);
  Message* message = chat ? find_message_mut(target, chat->messages) : nullptr;
  if (message == nullptr || message->from != sender || message->deleted) return nullptr;
  return message;
}

Event apply_edit(Client& client, const ChatKey& key, const std::string& sender,
                 const JsonValue& content) {
  const std::string target = content_target(content);
  std::string body = json::get_text(content, "body");
  Message* message = changeable(client, key, sender, target);
  if (message == nullptr) return std::nullopt;
  message->body = std::move(body);
  message->edited = true;
  return event::ChatEvent{key};
}

Event apply_delete(Client& client, const ChatKey& key, const std::string& sender,
                   const JsonValue& content) {
  const std::string target = content_target(content);
  Message* message = changeable(client, key, sender, target);
  if (message == nullptr) return std::nullopt;
  // Files, previews and the reply stay: the place in the conversation is kept.
  message->deleted = true;
  message->body.clear();
  message->reactions.clear();
  return event::ChatEvent{key};
}

Event apply_react(Client& client, const ChatKey& key, const std::string& sender,
                  const JsonValue& content) {
  const std::string target = content_target(content);
  const std::string emoji = json::get_text(content, "emoji");
  if (emoji.empty() || emoji.size() > max_emoji_bytes)
    throw Error::literal("a reaction that isn't an emoji");
  const bool remove = flag(content, "remove");
  Chat* chat = find_chat(client, key);
  Message* message = chat ? find_message_mut(target, chat->messages) : nullptr;
  if (message == nullptr || message->deleted) return std::nullopt;
  set_reaction(*message, sender, emoji, remove);
  return event::ChatEvent{key};
}

Event apply_typing(const Client& client, const ChatKey& key, const std::string& sender, bool own,
                   const JsonValue& content) {
  if (own) return std::nullopt;
  return event::Typing{key, handle_of(client, sender), flag(content, "on")};
}

Event apply_receipt(Client& client, const ChatKey& key, const std::string& sender, bool own,
                    const JsonValue& content) {
  const std::string upto = json::base64url(json::get_bytes(content, "upto"));
  Chat* chat = find_chat(client, key);
  if (chat == nullptr) return std::nullopt;
  // Another device of this account read the chat: this one needn't send that receipt again.
  if (own) {
    chat->receipted = upto;
    return std::nullopt;
  }
  // Only the messages the receipt changes are reached for writing, so the save rewrites
  // what holds them and not the whole history.
  const std::vector<Message>& messages = chat->messages.view();
  const auto last = std::find_if(messages.begin(), messages.end(),
                                 [&](const Message& m) { return m.id == upto; });
  if (last == messages.end()) return std::nullopt;
  const auto through = static_cast<std::size_t>(last - messages.begin());
  for (std::size_t i = 0; i <= through; ++i) {
    const Message& m = messages[i];
    if (m.out && m.ask_receipt && !m.read_by.contains(sender))
      chat->messages[i].read_by.insert(sender);
  }
  return event::ChatEvent{key};
}

// ---- Verification ------------------------------------------------------------------------

template <std::size_t N>
std::array<std::uint8_t, N> exactly(const JsonValue& content, std::string_view key,
                                    std::string_view wrong) {
  const Bytes b = json::get_bytes(content, key);
  if (b.size() != N) throw Error::literal(std::string(wrong));
  std::array<std::uint8_t, N> out;
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// The contact and group of a direct chat, when the content came from that contact.
verify::DirectContact round_partner(const Client& client, const ChatKey& key,
                                    const std::string& sender) {
  verify::DirectContact direct = verify::direct_contact(client, key);
  if (sender != direct.contact)
    throw Error::literal("verification content from someone who isn't this chat's contact");
  return direct;
}

// Whether the content comes from a device of the contact other than the one this side's round
// paired with: that device runs a round with another device of this account.
bool from_another_device(const verify::VerifyState& round, const Bytes* device) {
  return device != nullptr && round.partner && *round.partner != *device;
}

Event apply_verify_commit(Client& client, const ChatKey& key, const std::string& sender,
                          const Bytes* device, const JsonValue& content) {
  const verify::DirectContact direct = round_partner(client, key, sender);
  const verify::RoundId round = exactly<16>(content, "round", "bad round");
  const verify::Commitment c = exactly<32>(content, "c", "bad commitment");
  const std::uint64_t epoch = mls::group_epoch(client.mls, direct.group);
  const std::uint64_t now = platform::now();

  bool joined = false;
  const auto current = client.rounds.find(key);
  // Another of the contact's devices is heard only once this side's round has ended or has
  // waited long enough; its commitment for the paired round is that device's own business.
  if (current != client.rounds.end() && from_another_device(current->second, device) &&
      (current->second.id == round ||
       (std::holds_alternative<std::monostate>(current->second.outcome) &&
        now < current->second.started + verify::tie_window)))
    return std::nullopt;
  if (current == client.rounds.end() || current->second.id != round) {
    if (current != client.rounds.end() &&
        (current->second.replaced == round || !verify::wins_tie(current->second, round, now)))
      return std::nullopt;  // this side's round stands
    verify::VerifyState fresh = verify::new_round(
        round, epoch, current == client.rounds.end() ? nullptr : &current->second, now);
    if (current != client.rounds.end()) fresh.replaced = current->second.id;
    verify::resend_commit(client, direct.group, fresh);
    client.rounds.insert_or_assign(key, std::move(fresh));
    joined = true;
  }

  verify::VerifyState& state = client.rounds.at(key);
  if (state.theirs) return std::nullopt;  // a commitment delivered again
  // Recorded before the answer goes out: a failed send leaves a round that has seen the
  // commitment, as it has.
  state.theirs = c;
  if (device != nullptr) state.partner = *device;
  state.revealed = true;
  const JsonValue reveal = verify_reveal_content(now, state.id, state.mine.view());
  chats::send_app_message(client, direct.group, reveal, false);
  if (joined) return event::Verify{key};
  return event::ChatEvent{key};
}

Event apply_verify_reveal(Client& client, const ChatKey& key, const std::string& sender,
                          const Bytes* device, const JsonValue& content) {
  const verify::DirectContact direct = round_partner(client, key, sender);
  const verify::RoundId round = exactly<16>(content, "round", "bad round");
  const std::array<std::uint8_t, 32> r = exactly<32>(content, "r", "bad reveal");

  const auto found = client.rounds.find(key);
  if (found == client.rounds.end()) return std::nullopt;
  const verify::VerifyState& state = found->second;
  // A reveal for another round, one that came before this side revealed, or one delivered
  // again after the round ended, has nothing to act on.
  if (state.id != round || !state.revealed ||
      !std::holds_alternative<std::monostate>(state.outcome) || from_another_device(state, device))
    return std::nullopt;

  if (!state.theirs || *state.theirs != verify::commitment(r)) {
    fail_verify_round(client.rounds, key, std::string(mismatch_text));
    return event::ChatEvent{key};
  }

  const std::uint64_t epoch = mls::group_epoch(client.mls, direct.group);
  if (epoch != state.epoch) {
    // The group changed between the commitments and the reveal: the code would not cover the
    // members it shows, so the round begins again, a few times at most.
    if (state.restarts < verify::max_restarts) {
      const bool retry = state.retry;
      const auto restarts = static_cast<std::uint8_t>(state.restarts + 1);
      verify::send_commit(client, key, direct.group, retry, restarts);
    } else {
      fail_verify_round(client.rounds, key, std::string(kept_changing_text));
    }
    return event::ChatEvent{key};
  }

  // Both heads are read afresh from each account's home: a cached or stale copy on one side
  // would give a mismatch between two honest devices.
  const identity::ChainState own_account = verify::fresh_account(client, client.id);
  const identity::ChainState contact_account = verify::fresh_account(client, direct.contact);
  const Bytes authenticator = mls::epoch_authenticator(client.mls, direct.group);
  // The chain fetches may have touched the client, never the rounds; look the round up again
  // all the same rather than trust a reference across them.
  verify::VerifyState& after = client.rounds.at(key);
  after.outcome =
      verify::Code{verify::code_text(client.id, direct.contact, authenticator, own_account.digest,
                                     contact_account.digest, after.mine.view(), r)};
  return event::ChatEvent{key};
}

// ---- Group kinds -------------------------------------------------------------------------

// The group's notes name the actor like this.
std::string actor_of(const Client& client, const std::string& sender, bool own) {
  return own ? "You" : "@" + handle_of(client, sender);
}

Event apply_group_meta(Client& client, const ChatKey& key, const std::string& sender, bool own,
                       const JsonValue& content) {
  const std::string* name = optional_text(content, "name");
  const std::string* topic = optional_text(content, "topic");
  if ((name && unicode::scalar_count(*name) > max_group_name) ||
      (topic && unicode::scalar_count(*topic) > max_group_topic))
    throw Error::literal("a group name or topic that's too long");
  const groups::PictureChange picture = groups::read_group_picture(content);
  const std::string actor = actor_of(client, sender, own);
  Chat* chat = find_chat(client, key);
  if (chat == nullptr) throw Error::literal("no chat");

  std::vector<std::string> lines;
  if (name && *name != chat->name) {
    chat->name = *name;
    lines.push_back(name->empty() ? fill("{} removed the group's name", {actor})
                                  : actor + " named the group \"" + *name + "\"");
  }
  if (topic && *topic != chat->topic) {
    chat->topic = *topic;
    lines.push_back(
        fill(topic->empty() ? "{} removed the topic" : "{} changed the topic", {actor}));
  }
  if (std::holds_alternative<groups::PictureRemoved>(picture) && chat->picture) {
    chat->picture.reset();
    lines.push_back(fill("{} removed the group's picture", {actor}));
  }
  if (const GroupPicture* set = std::get_if<GroupPicture>(&picture); set && chat->picture != *set) {
    chat->picture = *set;
    lines.push_back(fill("{} changed the group's picture", {actor}));
  }
  if (lines.empty()) return std::nullopt;

  // A group that was just made holds only notes: its first metadata is no news to tell.
  const bool has_messages = std::any_of(chat->messages.begin(), chat->messages.end(),
                                        [](const Message& m) { return !m.system; });
  if (has_messages)
    for (auto& line : lines) chats::add_note(client, key, std::move(line));
  return event::ChatEvent{key};
}

Event apply_add_request(Client& client, const ChatKey& key, const std::string& sender, bool own,
                        const JsonValue& content, std::uint64_t ts) {
  const std::string id = json::base64url(json::get_bytes(content, "id"));
  const std::string who = json::get_text(content, "who");
  if (holds(client, key, id)) return std::nullopt;
  Message message;
  message.id = id;
  message.from = sender;
  message.add_who = who;
  message.add_state = "open";
  message.ts = ts;
  message.out = own;
  chats::push_message(client, key, std::move(message));
  // Learn who the person is, so that the request shows a handle; the request stands either way.
  if (!client.peers.contains(who) && !client.chain_handles.contains(who)) {
    try {
      groups::account_of(client, who);
    } catch (const Error&) {
    }
  }
  return event::ChatEvent{key};
}

Event apply_add_answer(Client& client, const ChatKey& key, const std::string& sender,
                       const Bytes& group, const JsonValue& content) {
  const std::string target = json::base64url(json::get_bytes(content, "target"));
  const JsonValue* approval = json::get(content, "approval");
  mls::GroupExtension extension;
  try {
    extension = mls::group_extension(client.mls, group);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (std::find(extension.admins.begin(), extension.admins.end(), sender) == extension.admins.end())
    return std::nullopt;
  Chat* chat = find_chat(client, key);
  const Message* request = chat ? find_message_with_ref(target, chat->messages) : nullptr;
  if (request == nullptr || request->add_state != "open") return std::nullopt;

  if (approval && request->from == client.id) chat->approvals.insert_or_assign(target, *approval);
  groups::set_add_state(client.chats, key, target, approval ? "approved" : "declined");
  return event::ChatEvent{key};
}

// Content this program doesn't know keeps its place in the chat, once.
Event apply_unknown(Client& client, const ChatKey& key, const std::string& sender, bool own,
                    const JsonValue& content, std::uint64_t ts) {
  const JsonValue* id_member = json::get(content, "id");
  const std::optional<Bytes> id = id_member ? json::as_bytes(*id_member) : std::nullopt;
  Message message;
  message.id = id ? json::base64url(*id) : std::string();
  if (holds(client, key, message.id)) return std::nullopt;
  message.from = sender;
  message.ts = ts;
  message.out = own;
  message.unsupported = true;
  chats::push_message(client, key, std::move(message));
  return event::ChatEvent{key};
}

}  // namespace

std::optional<ClientEvent> apply_content(Client& client, const ChatKey& key,
                                         const std::string& sender, bool own,
                                         const JsonValue& content, const Bytes* device) {
  const std::string t = json::get_text(content, "t");
  const std::uint64_t ts = json::get_uint(content, "ts");

  if (t == "text") return apply_text(client, key, sender, own, content, ts);
  if (t == "file") return apply_file(client, key, sender, own, content, ts);
  if (t == "edit") return apply_edit(client, key, sender, content);
  if (t == "delete") return apply_delete(client, key, sender, content);
  if (t == "react") return apply_react(client, key, sender, content);
  if (t == "typing") return apply_typing(client, key, sender, own, content);
  if (t == "receipt") return apply_receipt(client, key, sender, own, content);
  if (t == "verify-commit" || t == "verify-reveal") {
    if (own) return std::nullopt;
    if (t == "verify-commit") return apply_verify_commit(client, key, sender, device, content);
    return apply_verify_reveal(client, key, sender, device, content);
  }

  // The group kinds mean something only in a group chat; anywhere else they are content of
  // a kind this chat doesn't know.
  const Chat* chat = find_chat(client, key);
  const bool group_chat = chat != nullptr && chat->kind == ChatKind::group;
  if (group_chat && (t == "group-meta" || t == "add-request" || t == "add-answer")) {
    if (!chat->group) throw Error::literal("no group");
    if (t == "group-meta") return apply_group_meta(client, key, sender, own, content);
    if (t == "add-request") return apply_add_request(client, key, sender, own, content, ts);
    const Bytes group = *chat->group;
    return apply_add_answer(client, key, sender, group, content);
  }
  return apply_unknown(client, key, sender, own, content, ts);
}

}  // namespace corvane::client::content
