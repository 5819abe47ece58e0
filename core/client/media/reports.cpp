/*
 * Builds a report about one account from messages in a chat and posts it to the homeserver.
 * `report` settles who is meant, from `who` or from the senders of the quoted messages, and finds
 * each message's signed record in the chat's log through `signed_original`. `evidence_item` then
 * joins that record with what the local message knows of its delivery. The request is the last
 * step, so a failed check sends nothing.
 */
#include "core/client/media/reports.h"

#include "core/client/chats/chats.h"
#include "core/unicode.h"

namespace corvane::client::media {

namespace {

using json::JsonValue;

// Text that starts with this is taken as an ID and is never looked up as a handle.
constexpr std::string_view identity_prefix = "qd:";

// The account `who` names: an identity ID as it stands, else the first contact and then the
// first account of a known chain (both in identity-ID order) whose handle is exactly it.
std::string reported_account(const Client& client, std::string_view who) {
  // Spaces go first, then every leading "@", and only then is the prefix tested: " @@ann" is
  // looked up as "ann", and "@qd:x" counts as the ID "qd:x".
  who = unicode::trim_white_space(who);
  while (who.starts_with('@')) who.remove_prefix(1);
  if (who.starts_with(identity_prefix)) return std::string(who);
  for (const auto& [id, peer] : client.peers)
    if (peer.handle == who) return id;
  for (const auto& [id, handle] : client.chain_handles)
    if (handle == who) return id;
  throw Error::composed(fill("no one called @{} here", {who}));
}

// The record `sender` signed for the message `id`, newest first. A line whose signature
// doesn't hold, or that someone else signed, proves nothing about `sender` and is passed
// over: a message ID is only the sender's word, and anyone in a chat can reuse it.
std::optional<signed_::SignedRecord> signed_original(const std::vector<std::string>& lines,
                                                     const Bytes& id, const std::string& sender) {
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    // The try sits inside the loop so that a line that doesn't parse, lacks a member or fails
    // verification costs only itself, and the search goes on to older lines.
    try {
      const signed_::SignedRecord record = signed_::parse(json::parse(*line));
      const JsonValue body = json::parse(record.b);
      const JsonValue* content = json::get(body, "c");
      if (!content || !content->as_object()) continue;
      if (json::get_bytes(*content, "id") != id) continue;
      const std::string kind = json::get_text(*content, "t");
      if (kind != "text" && kind != "file") continue;
      // This "id" is the sender's identity in the record's body; the one compared above is the
      // message ID inside the content.
      if (json::get_text(body, "id") != sender) continue;
      // Verification comes last, so the signature is checked only for a record that already
      // matches in message ID, kind and sender.
      signed_::verify_self(record, "app-message");
      return record;
    } catch (const Error&) {
    }
  }
  return std::nullopt;
}

// The delivery ID is kept as base64url text in the message and decoded here; when there is none,
// the member is left out.
JsonValue evidence_item(const signed_::SignedRecord& original, const Message& message) {
  JsonValue item = JsonValue::object();
  item.set("blob", JsonValue::bytes(message.blob));
  if (!message.delivery.empty())
    item.set("delivery", JsonValue::bytes(json::from_base64url(message.delivery)));
  item.set("msg", signed_::to_value(original));
  return item;
}

}  // namespace

void report(Client& client, std::string_view chat, const std::vector<std::string>& messages,
            const std::optional<std::string>& who, std::string_view reason, bool forward) {
  const ChatKey key = chats::resolve_chat(client, chat);
  const std::string_view trimmed = unicode::trim_white_space(reason);
  if (trimmed.empty()) throw Error::literal("say what's wrong, for the admin");
  const auto found = client.chats.find(key);
  if (found == client.chats.end()) throw Error::literal("no such chat");
  const Chat& reported_chat = found->second;

  // Empty until `who` or the first message sets it; every later message must then match. Without
  // `who`, messages from A, A and B fail at the third.
  std::optional<std::string> reported;
  if (who) reported = reported_account(client, *who);

  // Static so that `lines` has something lasting to refer to when the chat has no log.
  static const std::vector<std::string> no_lines;
  const auto log = client.log.find(key);
  const std::vector<std::string>& lines = log == client.log.end() ? no_lines : log->second.view();

  JsonValue evidence = JsonValue::array();
  for (const std::string& id : messages) {
    const Message* message = find_message(id, reported_chat.messages);
    if (!message) throw Error::literal("no such message");
    if (message->out || message->system || message->from.empty())
      throw Error::literal("you can only report messages other people sent");
    if (reported && *reported != message->from)
      throw Error::literal("a report is about one person: pick messages from only one");
    reported = message->from;

    // An ID that isn't base64url can't be in the log, so it ends in the same error as a message
    // whose original isn't found.
    const std::optional<Bytes> wire_id = json::try_base64url(id);
    std::optional<signed_::SignedRecord> original;
    if (wire_id) original = signed_original(lines, *wire_id, *reported);
    if (!original)
      throw Error::literal(
          "this device doesn't have the signed original of that message, so it can't be proven");
    evidence.push(evidence_item(*original, *message));
  }
  // Reached only when neither `who` nor any message was given.
  if (!reported) throw Error::literal("who are you reporting?");
  if (*reported == client.id) throw Error::literal("that's you");

  JsonValue body_report = JsonValue::object();
  // With `who` alone there is nothing to quote, and the member is left out, not sent as an empty
  // list.
  if (!messages.empty()) body_report.set("evidence", std::move(evidence));
  body_report.set("reason", std::string(trimmed));
  body_report.set("reported", *reported);
  body_report.set("reporter", client.id);
  JsonValue body = JsonValue::object();
  if (forward) body.set("forward", true);
  body.set("report", std::move(body_report));
  client.api.request("POST", "report", body);
}

}  // namespace corvane::client::media
