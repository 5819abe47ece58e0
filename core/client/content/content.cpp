/*
 * Builds the JSON contents that chats carry and performs this account's own actions with them:
 * sending, editing, reacting, deleting, typing and receipts. An action resolves the chat to its
 * key and group, checks the request, builds a content and sends it. Edits, reactions, deletions
 * and receipts change the local chat only after the send has returned, so a send that throws
 * leaves that chat state as it was. The profile is saved last. The builders must agree with
 * apply_content, which reads the same member names on the receiving side and shares set_reaction
 * and the list parsers.
 */
#include "core/client/content/content.h"

#include <algorithm>

#include "core/client/chats/chats.h"
#include "core/client/chats/send.h"
#include "core/client/history/media.h"
#include "core/client/media/media.h"
#include "core/client/previews/previews.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "core/unicode.h"
#include "crypto/random.h"

namespace corvane::client::content {

namespace {

using json::JsonValue;

JsonValue content_of(std::string_view kind, std::uint64_t ts) {
  // The time is written as a JSON integer, so a value above json::max_int has no valid form there;
  // it is a caller's mistake, not an input error.
  if (ts > static_cast<std::uint64_t>(json::max_int)) defect("a content time out of range");
  JsonValue out = JsonValue::object();
  out.set("t", kind);
  out.set("ts", ts);
  return out;
}

// For kinds that carry their own id. The receiving side drops a text, a file or an add request
// whose id the chat already holds, so a second delivery adds nothing.
JsonValue content_of(std::string_view kind, std::span<const std::uint8_t> id, std::uint64_t ts) {
  JsonValue out = content_of(kind, ts);
  out.set("id", JsonValue::bytes(id));
  return out;
}

bool blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

// Callers that have just resolved an existing chat dereference the result directly; after a send
// it is checked for null instead.
Chat* chat_of(Client& client, std::string_view key) { return chat_mut(client.chats, key); }

// A chat the settings commands may change: it must exist already.
ChatKey existing_chat(const Client& client, std::string_view chat) {
  ChatKey key = chats::resolve_chat(client, chat);
  if (!client.chats.contains(key)) throw Error::literal("no such chat");
  return key;
}

}  // namespace

// ---- Builders ----------------------------------------------------------------------------

Bytes new_content_id() { return crypto::random_bytes(16); }

// Optional members are left out rather than written empty or false: apply_text reads a missing
// list as empty and a missing receipt flag as false.
JsonValue text_content(const TextContent& text) {
  JsonValue out = content_of("text", text.id, text.ts);
  out.set("body", text.body);
  if (text.reply) out.set("reply", JsonValue::bytes(*text.reply));
  if (!text.files.empty()) out.set("files", json::Array(text.files));
  if (!text.previews.empty()) out.set("previews", json::Array(text.previews));
  if (text.receipt) out.set("receipt", true);
  return out;
}

JsonValue file_content(std::span<const std::uint8_t> id, std::uint64_t ts, JsonValue ref) {
  JsonValue out = content_of("file", id, ts);
  out.set("ref", std::move(ref));
  return out;
}

JsonValue edit_content(std::span<const std::uint8_t> id, std::uint64_t ts,
                       std::span<const std::uint8_t> target, std::string_view body) {
  JsonValue out = content_of("edit", id, ts);
  out.set("target", JsonValue::bytes(target));
  out.set("body", body);
  return out;
}

JsonValue react_content(std::span<const std::uint8_t> id, std::uint64_t ts,
                        std::span<const std::uint8_t> target, std::string_view emoji, bool remove) {
  JsonValue out = content_of("react", id, ts);
  out.set("target", JsonValue::bytes(target));
  out.set("emoji", emoji);
  // Written only when true, since apply_react takes a missing member as false, which means the
  // reaction is added.
  if (remove) out.set("remove", true);
  return out;
}

JsonValue delete_content(std::span<const std::uint8_t> id, std::uint64_t ts,
                         std::span<const std::uint8_t> target) {
  JsonValue out = content_of("delete", id, ts);
  out.set("target", JsonValue::bytes(target));
  return out;
}

JsonValue typing_content(std::uint64_t ts, bool on) {
  JsonValue out = content_of("typing", ts);
  out.set("on", on);
  return out;
}

JsonValue receipt_content(std::uint64_t ts, std::span<const std::uint8_t> upto) {
  JsonValue out = content_of("receipt", ts);
  out.set("upto", JsonValue::bytes(upto));
  return out;
}

// Each part has a state for "no change": a missing name or topic leaves the receiver's value
// alone, while an empty string removes it. The picture needs three forms: no member for no change,
// null for removal, an object for a new picture.
JsonValue group_meta_content(std::uint64_t ts, const std::optional<std::string>& name,
                             const std::optional<std::string>& topic,
                             const groups::PictureChange& avatar) {
  JsonValue out = content_of("group-meta", ts);
  if (name) out.set("name", *name);
  if (topic) out.set("topic", *topic);
  if (std::holds_alternative<groups::PictureRemoved>(avatar)) out.set("avatar", nullptr);
  if (const GroupPicture* picture = std::get_if<GroupPicture>(&avatar)) {
    JsonValue value = JsonValue::object();
    value.set("mime", picture->mime);
    value.set("data", JsonValue::bytes(picture->data));
    out.set("avatar", std::move(value));
  }
  return out;
}

JsonValue add_request_content(std::span<const std::uint8_t> id, std::uint64_t ts,
                              std::string_view who) {
  JsonValue out = content_of("add-request", id, ts);
  out.set("who", who);
  return out;
}

// Whether an approval is present is itself the answer: apply_add_answer marks the request
// "approved" when the member exists and "declined" when it doesn't. The target names the request
// being answered.
JsonValue add_answer_content(std::uint64_t ts, std::span<const std::uint8_t> target,
                             std::optional<JsonValue> approval) {
  JsonValue out = content_of("add-answer", ts);
  out.set("target", JsonValue::bytes(target));
  if (approval) out.set("approval", std::move(*approval));
  return out;
}

// The receiver insists on exact sizes, 16 bytes for the round and 32 for the commitment, and
// throws on anything else.
JsonValue verify_commit_content(std::uint64_t ts, std::span<const std::uint8_t> round,
                                std::span<const std::uint8_t> c) {
  JsonValue out = content_of("verify-commit", ts);
  out.set("round", JsonValue::bytes(round));
  out.set("c", JsonValue::bytes(c));
  return out;
}

// Here r is the value behind the earlier commitment: the receiver computes verify::commitment(r),
// and the round fails when that differs from the c it recorded. It must be 32 bytes, in the same
// round.
JsonValue verify_reveal_content(std::uint64_t ts, std::span<const std::uint8_t> round,
                                std::span<const std::uint8_t> r) {
  JsonValue out = content_of("verify-reveal", ts);
  out.set("round", JsonValue::bytes(round));
  out.set("r", JsonValue::bytes(r));
  return out;
}

// ---- Shared with the receiving side --------------------------------------------------------

void set_reaction(Message& message, const std::string& who, const std::string& emoji, bool remove) {
  if (!remove) {
    message.reactions[emoji].insert(who);
    return;
  }
  // Looked up with find, because operator[] would create an entry for an emoji that nobody has
  // used.
  const auto it = message.reactions.find(emoji);
  if (it == message.reactions.end()) return;
  it->second.erase(who);
  // The last person's removal takes the emoji with it, so no reaction is left with nobody behind
  // it.
  if (it->second.empty()) message.reactions.erase(it);
}

// Each element is only checked: the list keeps the elements exactly as they came, so that what
// a message shows later is what its sender wrote.
std::vector<JsonValue> parse_files(const json::Array& files) {
  // The parsed result is dropped; the call matters only for its exception, which rejects the whole
  // list. apply_text parses before it stores anything, so one bad element costs the message.
  for (const JsonValue& file : files) media::parse_media_ref(file);
  return files;
}
std::vector<JsonValue> parse_previews(const json::Array& previews) {
  for (const auto& preview : previews) previews::parse_preview(preview);
  return previews;
}

// ---- Sending --------------------------------------------------------------------------------

std::pair<ChatKey, Bytes> chat_group(const Client& client, std::string_view chat) {
  // Returns copies of the key and the group, so they stay valid while a send changes the client.
  // Once this returns, the chat is known to exist and client.chats.at(key) finds it.
  ChatKey key = chats::resolve_chat(client, chat);
  const auto it = client.chats.find(key);
  if (it == client.chats.end() || !it->second.group) throw chats::err_no_chat(client, key);
  Bytes group = *it->second.group;
  return {std::move(key), std::move(group)};
}

// Serves mainly as a check: edit and delete_message ignore the returned reference and look the
// message up again after sending, because the send may change the history it points into.
const Message& find_own_message(const Client& client, std::string_view key, std::string_view id) {
  const auto it = client.chats.find(std::string(key));
  const Message* message =
      it == client.chats.end() ? nullptr : find_message(id, it->second.messages);
  if (message == nullptr) throw Error::literal("no such message");
  if (message->from != client.id || message->system)
    throw Error::literal("only the person who sent a message can change it");
  if (message->deleted) throw Error::literal("that message was deleted");
  // Nobody else has it: an edit or a deletion would point at nothing.
  if (message->send_state == SendState::not_sent) throw Error::literal("that message wasn't sent");
  return *message;
}

void send_text(Client& client, std::string_view chat, const std::string& text,
               std::string_view reply, const std::optional<PreviewToSend>& preview) {
  const auto [key, group] = chat_group(client, chat);
  if (blank(text)) throw Error::literal("an empty message");
  TextContent content;
  content.id = new_content_id();
  content.ts = platform::now();
  content.body = text;
  if (!reply.empty()) content.reply = json::from_base64url(reply);
  content.receipt = client.chats.at(key).ask_receipts;
  // The preview goes along only if its URL occurs literally in the text being sent; otherwise the
  // text goes without it.
  if (preview && text.find(preview->url) != std::string::npos) {
    std::optional<JsonValue> image;
    // A picture over the limit costs only the picture: the preview still goes with its title and
    // description. The upload comes before the message is sent, because the content must carry the
    // reference it returns.
    if (preview->image && preview->image->second.size() <= previews::max_picture_bytes) {
      auto refs =
          history::upload_media(client, preview->image->second, "preview", preview->image->first);
      if (!refs.empty()) image = std::move(refs.front());
    }
    content.previews.push_back(
        previews::preview_json(preview->url, preview->title, preview->desc, std::move(image)));
  }
  Message message;
  // The same base64url form of the id that apply_text derives, so this content, if it came back,
  // would be recognised as already held.
  message.id = json::base64url(content.id);
  message.from = client.id;
  message.out = true;
  message.body = text;
  message.reply = std::string(reply);
  message.ts = content.ts;
  message.ask_receipt = content.receipt;
  message.previews = content.previews;
  chats::send_message(client, group, text_content(content), key, std::move(message));
  store::save_profile(client);
}

void edit(Client& client, std::string_view chat, std::string_view target, const std::string& text) {
  const auto [key, group] = chat_group(client, chat);
  find_own_message(client, key, target);
  if (blank(text)) throw Error::literal("an empty message; delete it instead");
  const JsonValue content =
      edit_content(new_content_id(), platform::now(), json::from_base64url(target), text);
  // The edit has a fresh id of its own; the message it changes is named only by the target.
  chats::send_app_message(client, group, content, false);

  if (Chat* in = chat_of(client, key))
    if (Message* message = find_message_mut(target, in->messages)) {
      message->body = text;
      message->edited = true;
    }
  store::save_profile(client);
}

void react(Client& client, std::string_view chat, std::string_view target, const std::string& emoji,
           bool remove) {
  const auto [key, group] = chat_group(client, chat);
  // The limit counts bytes, not characters: a thumbs-up alone takes 4 bytes in UTF-8. apply_react
  // applies the same limit, so what passes here isn't refused there for its size.
  if (emoji.empty() || emoji.size() > max_emoji_bytes)
    throw Error::literal("a reaction is one emoji");
  const Message* found = find_message(target, client.chats.at(key).messages);
  if (found == nullptr || found->deleted) throw Error::literal("no such message");
  const JsonValue content =
      react_content(new_content_id(), platform::now(), json::from_base64url(target), emoji, remove);
  chats::send_app_message(client, group, content, false);

  if (Chat* in = chat_of(client, key))
    if (Message* message = find_message_mut(target, in->messages))
      set_reaction(*message, client.id, emoji, remove);
  store::save_profile(client);
}

void delete_message(Client& client, std::string_view chat, std::string_view target) {
  const auto [key, group] = chat_group(client, chat);
  // One the hub never took is nobody's but this device's: it just goes.
  if (const Message* own = find_message(target, client.chats.at(key).messages);
      own && own->out && !own->system && own->send_state == SendState::not_sent) {
    auto& messages = chat_of(client, key)->messages;
    // Counts down from the size and uses i - 1, so the unsigned index never goes below zero. With
    // 5 messages and the target at index 3, i = 5 misses and i = 4 erases index 3.
    for (std::size_t i = messages.size(); i > 0; --i)
      if (messages[i - 1].id == target) {
        messages.erase(i - 1);
        break;
      }
    Chat& in = *chat_of(client, key);
    // The seen count may not exceed the messages left: with 5 of 5 seen, one erased makes it 4,
    // while a count of 2 stays 2.
    in.seen = std::min<std::uint64_t>(in.seen, in.messages.size());
    store::save_profile(client);
    return;
  }
  find_own_message(client, key, target);
  const JsonValue content =
      delete_content(new_content_id(), platform::now(), json::from_base64url(target));
  chats::send_app_message(client, group, content, false);

  if (Chat* in = chat_of(client, key))
    if (Message* message = find_message_mut(target, in->messages)) {
      // The same changes apply_delete makes for the other members, so the message keeps its place
      // on every side.
      message->deleted = true;
      message->body.clear();
      message->reactions.clear();
    }
  store::save_profile(client);
}

void typing(Client& client, std::string_view chat, bool on) {
  const auto [key, group] = chat_group(client, chat);
  chats::send_app_message(client, group, typing_content(platform::now(), on), true);
}

void mark_read(Client& client, std::string_view chat) {
  const auto [key, group] = chat_group(client, chat);
  const Chat* in = chat_of(client, key);
  // Only a setting equal to true lets a receipt out.
  if (in == nullptr || in->send_receipts != true) return;
  const std::vector<Message>& messages = in->messages;

  // Only what came after the message the last receipt covered; everything when that message
  // is gone.
  std::size_t start = 0;
  // start becomes the index just after the covered message: if that is index 2 of 6, the match
  // comes at i = 3, and the search below looks at indexes 5, 4 and 3.
  if (!in->receipted.empty())
    for (std::size_t i = messages.size(); i > 0; --i)
      if (messages[i - 1].id == in->receipted) {
        start = i;
        break;
      }
  const Message* due = nullptr;
  // The newest message that asked is enough, since apply_receipt marks every earlier one that
  // asked as read too. A message without an id can't be named in a receipt and is passed over.
  for (std::size_t i = messages.size(); i > start; --i) {
    const Message& m = messages[i - 1];
    if (!m.out && m.ask_receipt && !m.id.empty()) {
      due = &m;
      break;
    }
  }
  if (due == nullptr) return;
  // Copied before the send, because due points into the chat's messages and the send may change
  // them.
  const std::string upto = due->id;
  chats::send_app_message(client, group,
                          receipt_content(platform::now(), json::from_base64url(upto)), false);

  // Recorded only after the send, so a receipt that failed is due again at the next call.
  // apply_receipt sets the same field when another device of this account has sent one.
  if (Chat* again = chat_of(client, key)) again->receipted = upto;
  store::save_profile(client);
}

void set_receipts(Client& client, std::string_view chat, bool on) {
  const ChatKey key = existing_chat(client, chat);
  chat_of(client, key)->send_receipts = on;
  // Saved before mark_read, which can throw, for example when the chat has no group; the setting
  // is kept either way. Turning receipts on also covers messages that are already waiting for one.
  store::save_profile(client);
  if (on) mark_read(client, key);
}

void set_ask_receipts(Client& client, std::string_view chat, bool on) {
  const ChatKey key = existing_chat(client, chat);
  // Affects only later messages: send_text copies the setting into each one as it is sent.
  chat_of(client, key)->ask_receipts = on;
  store::save_profile(client);
}

}  // namespace corvane::client::content
