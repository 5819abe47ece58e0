// The conversation view's rows: the chat list, pages of messages, sending and changing
// messages, receipts, nicknames, reports and restarting a broken chat. The handlers below
// them save the profile; these rows only read arguments and shape answers.
#include <algorithm>

#include "core/app/args.h"
#include "core/app/chat_list.h"
#include "core/app/messages.h"
#include "core/app/methods.h"
#include "core/client/backup/account_data_write.h"
#include "core/client/chats/chats.h"
#include "core/client/chats/direct.h"
#include "core/client/contacts/contacts.h"
#include "core/client/content/content.h"
#include "core/client/media/media.h"
#include "core/client/media/reports.h"

namespace corvane::app {

namespace {

// `page_limit` uses this when `limit` yields no number. A `limit` of 0 is still a number and
// becomes 1, not this default.
constexpr std::uint64_t default_page = 100;
constexpr std::uint64_t max_page = 1000;

// Keeps the order of `messages`. Starting from `Json::array()` matters for an empty list: a
// default `Json` is null, so the page would get null where it expects an array.
Json messages_json(const client::Client& client, const std::vector<client::Message>& messages) {
  Json out = Json::array();
  for (const client::Message& m : messages) out.push_back(message_json(client, m));
  return out;
}

// Absent or unusable: a screenful; otherwise at least one message and never more than a
// thousand, so a page can't be made empty or unbounded on purpose.
std::uint64_t page_limit(const Json& args) {
  const std::optional<std::uint64_t> n = count_arg(args, "limit");
  if (!n) return default_page;
  // The type is spelled out because the literal 1 is an int and `std::clamp` needs one type for
  // all its arguments. A `limit` of 0 gives 1, 250 stays 250 and 5000 gives 1000.
  return std::clamp<std::uint64_t>(*n, 1, max_page);
}

// A signed-out core gets an empty list here rather than an error, so the interface can ask before
// anyone has signed in.
Json chats(AppCore& core, const Json&) {
  if (!core.client) return Json::array();
  return chats_json(*core.client);
}

// The arguments are read before the sign-in check, so an argument the readers refuse is refused on
// a signed-out core too. `end` stays optional all the way down: an absent one is passed on as
// absent, not as position 0.
Json history_page(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  const std::optional<std::uint64_t> end = count_arg(args, "end");
  const std::uint64_t limit = page_limit(args);
  // The signed-out answer has the same three members as a real page, so the interface can read
  // either without a special case.
  if (!core.client) return Json{{"messages", Json::array()}, {"start", 0}, {"total", 0}};
  const client::chats::HistoryPage page =
      client::chats::history_page(*core.client, chat, end, limit);
  return Json{{"messages", messages_json(*core.client, page.messages)},
              {"start", page.start},
              {"total", page.total}};
}

// Unlike `history_page`, this sets no limit and passes on whatever the client returns for the
// chat. The messages go through the same `messages_json`, so both rows give objects of one form.
Json history(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  if (!core.client) return Json::array();
  return messages_json(*core.client, client::chats::history(*core.client, chat));
}

// Separate from `mark_read`: this one goes to the chats module and that one to the content module,
// and neither row calls the other.
Json mark_seen(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  client::chats::mark_seen(signed_in(core), chat);
  // Becomes JSON null, the answer of a command that succeeded with nothing to tell. Failures don't
  // come back this way: they are thrown, and `dispatch` turns them into an error result.
  return nullptr;
}

Json mark_read(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  client::content::mark_read(signed_in(core), chat);
  return nullptr;
}

// Compares byte for byte, so "image/PNG" or a type with parameters after it doesn't match. A type
// not in this list means that the card goes out without its picture.
bool is_preview_picture_type(std::string_view mime) {
  return mime == "image/png" || mime == "image/gif" || mime == "image/jpeg" || mime == "image/webp";
}

// The card the page got from `link_preview`, handed back with the text. A picture of a type
// that isn't shown inline goes unsent rather than failing the message.
std::optional<client::content::PreviewToSend> preview_arg(const Json& args) {
  const Json* preview = member(args, "preview");
  // Without a preview object the message is sent with no card at all; a preview of the wrong JSON
  // type is treated like an absent one.
  if (!preview || !preview->is_object()) return std::nullopt;
  client::content::PreviewToSend out{text_or_empty(*preview, "url"),
                                     text_or_empty(*preview, "title"),
                                     text_or_empty(*preview, "desc"), std::nullopt};
  const Json* image = member(*preview, "image");
  if (image && image->is_object()) {
    std::string mime = text_or_empty(*image, "mime");
    Bytes data = decode_file_data(text_or_empty(*image, "data"));
    // The type must be checked before `emplace`, which moves `mime` away. When it isn't listed,
    // `out.image` stays empty and the card keeps its address, title and description.
    if (is_preview_picture_type(mime)) out.image.emplace(std::move(mime), std::move(data));
  }
  return out;
}

// Everything is read, and the preview picture decoded, before `send_text` is called, so an
// argument that is refused stops the command with nothing sent. `reply` and `preview` may be left
// out.
Json send(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  const std::string text = text_arg(args, "text");
  const std::string reply = text_or_empty(args, "reply");
  const std::optional<client::content::PreviewToSend> preview = preview_arg(args);
  client::content::send_text(signed_in(core), chat, text, reply, preview);
  return nullptr;
}

Json send_files(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  const std::string caption = text_or_empty(args, "caption");
  const Json& list = list_arg(args, "files");
  // Every file is decoded before anything goes out: one bad element sends nothing at all.
  std::vector<client::media::FileToSend> files;
  // The list's length is the page's choice, so the memory set aside up front is capped. The cap
  // bounds only this reservation: a longer list is still decoded in full, with the vector growing
  // as it goes.
  files.reserve(std::min<std::size_t>(list.size(), client::media::max_files_at_once + 1));
  for (const Json& item : list) {
    // The fallback name is used only when no name is found, since `value_or` leaves a name that is
    // present as it is.
    const std::string name = opt_text_arg(item, "name").value_or("file");
    files.push_back(
        {name, text_or_empty(item, "mime"), decode_file_data(text_or_empty(item, "data"))});
  }
  client::media::send_files(signed_in(core), chat, files, caption);
  return nullptr;
}

Json edit(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  const std::string target = text_arg(args, "target");
  const std::string text = text_arg(args, "text");
  client::content::edit(signed_in(core), chat, target, text);
  return nullptr;
}

// Can't carry its command's name because `delete` is a C++ keyword; the table below maps "delete"
// to it.
Json delete_message(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  const std::string target = text_arg(args, "target");
  client::content::delete_message(signed_in(core), chat, target);
  return nullptr;
}

// One command both adds a reaction and takes it back: `remove` picks which, and the emoji is
// needed either way.
Json react(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  const std::string target = text_arg(args, "target");
  const std::string emoji = text_arg(args, "emoji");
  const bool remove = opt_bool_arg(args, "remove");
  client::content::react(signed_in(core), chat, target, emoji, remove);
  return nullptr;
}

Json typing(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  const bool on = opt_bool_arg(args, "on");
  client::content::typing(signed_in(core), chat, on);
  return nullptr;
}

Json set_nickname(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  const std::string name = text_arg(args, "name");
  // Must come before `substr(2)`, which strips this prefix: "d:abc" becomes "abc". On any other
  // key the cut would lose part of the name, and on a text shorter than two characters it would
  // throw a standard exception that `dispatch` doesn't catch.
  if (!chat.starts_with("d:")) throw Error::literal("nicknames are for contacts");
  client::backup::set_nickname(signed_in(core), std::string_view(chat).substr(2), name);
  return nullptr;
}

Json set_receipts(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  // Read with `bool_arg`, where `set_ask_receipts` reads its `on` with the optional reader; keep
  // the difference in mind when changing either.
  const bool on = bool_arg(args, "on");
  client::content::set_receipts(signed_in(core), chat, on);
  return nullptr;
}

Json set_ask_receipts(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  const bool on = opt_bool_arg(args, "on");
  client::content::set_ask_receipts(signed_in(core), chat, on);
  return nullptr;
}

Json report(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  const std::vector<std::string> msgs = text_list_arg(args, "msgs");
  std::optional<std::string> who = opt_text_arg(args, "who");
  // An empty `who` is turned into an absent one, so the client sees a single form for "nobody
  // named".
  if (who && who->empty()) who.reset();
  const bool forward = opt_bool_arg(args, "forward");
  client::Client& client = signed_in(core);
  const std::string reason = text_arg(args, "reason");
  client::media::report(client, chat, msgs, who, reason, forward);
  // The report is out before the block is tried, so a chat that isn't direct still got its
  // report when the block is refused.
  if (opt_bool_arg(args, "block")) client::contacts::block(client, direct_contact_id(chat));
  return nullptr;
}

Json restart_chat(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  client::chats::restart_chat(signed_in(core), chat);
  return nullptr;
}

}  // namespace

// The rows are static so that the returned span stays valid after the function ends. A handler
// above is reachable only through its row here, since the unnamed namespace hides it from other
// files. The text in a row is the name the interface calls, so changing it changes the interface.
std::span<const Method> chat_methods() {
  static constexpr Method rows[] = {
      {"chats", chats},
      {"history_page", history_page},
      {"history", history},
      {"mark_seen", mark_seen},
      {"mark_read", mark_read},
      {"send", send},
      {"send_files", send_files},
      {"edit", edit},
      {"delete", delete_message},
      {"react", react},
      {"typing", typing},
      {"set_nickname", set_nickname},
      {"set_receipts", set_receipts},
      {"set_ask_receipts", set_ask_receipts},
      {"report", report},
      {"restart_chat", restart_chat},
  };
  return rows;
}

}  // namespace corvane::app
