/*
 * Builds the interface's view of a stored message from the message and the client that holds it.
 * IDs of senders, readers and reacting people are turned into handles at each call, so nothing
 * looked up is kept. File and preview lists come from the client as core values and pass through
 * `items_json` to become interface JSON.
 */
#include "core/app/messages.h"

#include "core/app/args.h"
#include "core/client/media/media.h"
#include "core/client/previews/previews.h"

namespace corvane::app {
namespace {

// The set is ordered by ID, so the handles come out in ID order, not alphabetically.
Json handles_of(const client::Client& client, const std::set<std::string>& ids) {
  Json out = Json::array();
  for (const std::string& id : ids) out.push_back(client::handle_of(client, id));
  return out;
}

// The item lists are built by the client as core values; they hold only texts, whole numbers
// and flags, so the text crossing never refuses them, and an empty list stands in if it did.
Json items_json(json::Array items) {
  return core_to_ui_json(json::JsonValue(std::move(items)), Json::array());
}

}  // namespace

Json reactions_json(const std::map<std::string, std::set<std::string>>& reactions,
                    const client::Client& client) {
  Json out = Json::array();
  for (const auto& [emoji, who] : reactions) {
    Json o = Json::object();
    o["emoji"] = emoji;
    // The set holds each person once, so its size is the count: for {"a", "b"} and own ID "b" this
    // gives 2 and `mine` true.
    o["count"] = who.size();
    o["mine"] = who.contains(client.id);
    o["who"] = handles_of(client, who);
    out.push_back(std::move(o));
  }
  return out;
}

Json message_json(const client::Client& client, const client::Message& message) {
  Json o = Json::object();
  o["id"] = message.id;
  o["from"] = message.from;
  // A message without a sender gets an empty handle and no look-up; `add_who` below uses null for
  // the same case.
  o["from_handle"] = message.from.empty() ? std::string() : client::handle_of(client, message.from);
  o["outgoing"] = message.out;
  o["body"] = message.body;
  o["ts"] = message.ts;
  o["system"] = message.system;
  o["reply"] = message.reply;
  o["edited"] = message.edited;
  o["deleted"] = message.deleted;
  o["unsupported"] = message.unsupported;
  o["reactions"] = reactions_json(message.reactions, client);
  o["asked_receipt"] = message.ask_receipt;
  o["read_by"] = handles_of(client, message.read_by);
  o["add_who"] =
      message.add_who.empty() ? Json(nullptr) : Json(client::handle_of(client, message.add_who));
  o["add_state"] = message.add_state;
  o["files"] = items_json(client::media::file_items(message.files));
  // A report needs a message ID and a sender to name, so both must be present, and the account's
  // own, system and deleted messages are ruled out.
  o["reportable"] = !message.id.empty() && !message.from.empty() && !message.out &&
                    !message.system && !message.deleted;
  o["previews"] = items_json(client::previews::preview_items(message));
  // There is no default case: a state added to the enum needs its own line here, or the object
  // lacks "send_state".
  switch (message.send_state) {
    case client::SendState::sent: o["send_state"] = "sent"; break;
    case client::SendState::sending: o["send_state"] = "sending"; break;
    case client::SendState::not_sent: o["send_state"] = "not-sent"; break;
  }
  o["send_error"] = message.send_error;
  return o;
}

}  // namespace corvane::app
