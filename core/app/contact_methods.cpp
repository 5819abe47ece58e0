// The people side of the method table: contacts and invite codes, profile cards and pictures,
// the own presence, in-person verification and domain handles.
#include <optional>
#include <string>
#include <variant>

#include "core/app/args.h"
#include "core/app/lists.h"
#include "core/app/me.h"
#include "core/app/methods.h"
#include "core/client/contacts/contacts.h"
#include "core/client/contacts/invites.h"
#include "core/client/devices/chain.h"
#include "core/client/handles/handles.h"
#include "core/client/profiles/avatar.h"
#include "core/client/profiles/presence.h"
#include "core/client/profiles/profiles.h"
#include "core/client/qr.h"
#include "core/client/verify/rounds.h"
#include "core/client/verify/scan.h"
#include "core/error.h"
#include "core/json/json.h"

namespace corvane::app {

namespace {

// Standard base64 with padding, as the interface reads pictures.
std::string standard_base64(std::span<const std::uint8_t> bytes) {
  std::string text = json::base64url(bytes);
  // The two alphabets differ only in these two characters, so swapping them in place is enough.
  // The bytes FB FF are "-_8" in the URL form; this makes "+/8", and the padding then gives
  // "+/8=".
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  return text;
}

// Lets the page show a picture without a second request: the two bytes FB FF as "image/png" give
// "data:image/png;base64,+/8=". The type goes in as it is, with no escaping.
std::string data_url(std::string_view mime, std::span<const std::uint8_t> bytes) {
  return "data:" + std::string(mime) + ";base64," + standard_base64(bytes);
}

// An absent text becomes JSON null and a present but empty one stays "", so the interface can tell
// them apart.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// ---- Contacts -------------------------------------------------------------------------------

Json add(AppCore& core, const Json& args) {
  // Read before the sign-in check, and trimmed, so blanks picked up while pasting a code don't
  // become part of it.
  const std::string code = trimmed_text_arg(args, "code");
  client::Client& client = signed_in(core);
  // The chat is found by the identity the request went to: looking its handle up could find
  // an older contact still recorded under it, or a group of that name.
  return "d:" + client::contacts::send_request_to(client, code);
}

Json create_invite(AppCore& core, const Json& args) {
  // An absent `uses` reaches the client as absent, not as 0, so the client can tell "no count
  // given" from a count.
  const std::optional<std::uint64_t> uses = count_arg(args, "uses");
  const bool public_code = opt_bool_arg(args, "public");
  return client::contacts::create_invite(signed_in(core), uses, public_code);
}

// The contact actions of a direct chat act on the identity in the chat key. Going through the
// handle instead would reach whichever stored contact carries it first, and a handle can pass
// from one account to another while both stay in the contact map.
template <void (*action)(client::Client&, std::string_view)>
Json contact_action(AppCore& core, const Json& args) {
  // The action is a template argument so that each one becomes a plain function of the shape the
  // table stores, with no state to carry. The rows at the end of the file pick the action.
  const std::string chat = text_arg(args, "chat");
  client::Client& client = signed_in(core);
  // Done before the action runs, so a chat that has no direct contact is refused with nothing
  // changed.
  const std::string id = direct_contact_id(chat);
  action(client, id);
  return nullptr;
}

// ---- Profiles and presence ------------------------------------------------------------------

std::string own_or(const client::Client& client, const std::optional<std::string>& id) {
  // The conditional binds more loosely than `||`, so the whole test before `?` decides. An absent
  // id stops the test early, which keeps `*id` from being read when there is none.
  return !id || *id == "me" ? client.id : *id;
}

// Tries the fetch first and falls back to the cached card, so `refresh` affects only the first
// attempt. The answer is null when neither step gives a card.
Json profile(AppCore& core, const Json& args) {
  const bool refresh = opt_bool_arg(args, "refresh");
  client::Client& client = signed_in(core);
  const std::string id = own_or(client, opt_text_arg(args, "id"));
  std::optional<client::profiles::ProfileCard> card;
  // Only `Error` is caught. A `Defect` still goes up to `dispatch`, which logs it, instead of
  // being hidden behind an old card.
  try {
    card = client::profiles::fetch_profile(client, id, refresh);
  } catch (const Error&) {
    // An unreachable or misbehaving server still leaves the card this device saw last.
    card = client::profiles::cached_profile(client, id);
  }
  if (!card) return nullptr;
  return profile_json(client, id, *card);
}

// Serves groups and people through one `id`. The chat map is tried first with the text exactly as
// asked; anything that isn't a group with a picture goes on to the profile lookup, where "me"
// stands for the own account.
Json avatar(AppCore& core, const Json& args) {
  client::Client& client = signed_in(core);
  const std::string asked = text_arg(args, "id");
  // The order of the tests matters: `it` may be read only once it is known not to be the end. A
  // group without a picture fails the last test and takes the same path as a contact.
  if (auto it = client.chats.find(asked); it != client.chats.end() &&
                                          it->second.kind == client::ChatKind::group &&
                                          it->second.picture) {
    return data_url(it->second.picture->mime, it->second.picture->data);
  }
  const std::string id = asked == "me" ? client.id : asked;
  const auto picture = client::profiles::avatar(client, id);
  // No picture is an ordinary answer, given as null, not an error.
  if (!picture) return nullptr;
  return data_url(picture->first, picture->second);
}

// Has three outcomes: the text "remove" drops the picture, an object brings a new one, and
// everything else keeps the current one. Absent, null and any other text fall in the last group,
// so publishing a new name alone doesn't touch the picture.
client::profiles::PictureChange avatar_change(const Json& args) {
  using Change = client::profiles::PictureChange;
  const Json* value = member(args, "avatar");
  if (value && value->is_string() && value->get<std::string>() == "remove")
    return Change{Change::Remove{}};
  if (value && value->is_object())
    return Change{Change::New{text_or_empty(*value, "mime"),
                              decode_file_data(text_or_empty(*value, "data"))}};
  return Change{Change::Keep{}};
}

Json publish_profile(AppCore& core, const Json& args) {
  const std::vector<std::string> links = text_list_arg(args, "links");
  // The new picture is decoded here, before `publish` is called, so data that can't be decoded
  // stops the command while the published profile is still as it was.
  const client::profiles::PictureChange picture = avatar_change(args);
  const bool public_invite = opt_bool_arg(args, "public_invite");
  const std::string name = text_or_empty(args, "name");
  const std::string bio = text_or_empty(args, "bio");
  client::Client& client = signed_in(core);
  const client::profiles::ProfileCard card =
      client::profiles::publish(client, name, bio, links, picture, public_invite);
  // Shaped from the card that `publish` returned, not from the arguments, so the page shows what
  // was really published.
  return profile_json(client, client.id, card);
}

// Reads the account's own presence from its local state; no arguments are needed and nothing is
// asked of a server.
Json my_presence(AppCore& core, const Json&) {
  const client::Client& client = signed_in(core);
  return Json{{"state", client.presence.state}, {"status", client.presence.status}};
}

// `status` may be left out and is then empty, while `state` has no default here. `automatic` is
// passed on for the client to act on.
Json set_presence(AppCore& core, const Json& args) {
  const bool automatic = opt_bool_arg(args, "auto");
  const std::string status = text_or_empty(args, "status");
  client::Client& client = signed_in(core);
  const std::string state = text_arg(args, "state");
  client::profiles::set_presence(client, state, status, automatic);
  return nullptr;
}

// ---- Verification ---------------------------------------------------------------------------

Json start_verify(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  // Begins a round for the chat. The page then follows it with `verify_status` and ends it with
  // `confirm_verify` or `cancel_verify`.
  client::verify::start(signed_in(core), chat);
  return nullptr;
}

// Answers null when the client has no outcome for the chat, otherwise an object whose `state` is
// "code", "failed" or "waiting". `retry` is true whenever the stage isn't 0; the failed form
// leaves it out and gives `why` instead.
Json verify_status(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  const client::Client& client = signed_in(core);
  const bool retry = client::verify::stage(client, chat) != 0;
  // Kept in a local because the `get_if` pointers below point into it; the texts are copied into
  // the answer before it goes.
  const auto outcome = client::verify::shown_code(client, chat);
  if (!outcome) return nullptr;
  if (const auto* code = std::get_if<client::verify::Code>(&*outcome))
    return Json{{"state", "code"}, {"code", code->text}, {"retry", retry}};
  if (const auto* failed = std::get_if<client::verify::Failed>(&*outcome))
    return Json{{"state", "failed"}, {"why", failed->text}};
  return Json{{"state", "waiting"}, {"retry", retry}};
}

// `matches` carries the user's verdict, and a "no" is passed on just like a "yes".
Json confirm_verify(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  const bool matches = bool_arg(args, "matches");
  const std::optional<std::string> shown = opt_text_arg(args, "code");
  client::Client& client = signed_in(core);
  if (shown) {
    // The user confirms the code the page showed; one that changed since can't be confirmed
    // by a tap meant for the old one.
    const auto outcome = client::verify::shown_code(client, chat);
    // No outcome, a failed round and one still waiting all leave `code` null and are refused like
    // a changed code. If the page showed A and the client now has B, the user is asked to compare
    // again. The core's mutex is held for the whole command, so no other command can change the
    // code between this test and `confirm`.
    const auto* code = outcome ? std::get_if<client::verify::Code>(&*outcome) : nullptr;
    if (!code || code->text != *shown)
      throw Error::literal("The code changed. Compare the new one.");
  }
  client::verify::confirm(client, chat, matches);
  return nullptr;
}

Json cancel_verify(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  client::verify::cancel(signed_in(core), chat);
  return nullptr;
}

// Drawn from the account's own id alone, so the picture doesn't depend on the chat.
Json verify_qr(AppCore& core, const Json&) {
  return Json{{"qr", client::qr_svg(signed_in(core).id)}};
}

Json verify_scanned(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  const std::string scanned = text_arg(args, "scanned");
  // The client's result is the answer itself, unlike `confirm_verify`, which answers null.
  return client::verify::verify_scanned(signed_in(core), chat, scanned);
}

// ---- Domain handles -------------------------------------------------------------------------

Json handle_records(AppCore& core, const Json& args) {
  // Held as const: preparing the records leaves the account as it is, and only `set_handle` below
  // goes on to change it.
  const client::Client& client = signed_in(core);
  const client::handles::HandleSetup setup =
      client::handles::handle_records(client, text_arg(args, "handle"));
  return Json{{"file", setup.file}, {"txt", setup.txt}, {"url", setup.url}};
}

Json check_handle(AppCore& core, const Json& args) {
  client::Client& client = signed_in(core);
  const client::handles::HandleCheck check =
      client::handles::check_handle(client, text_arg(args, "handle"));
  // All five members are present whatever the check found, with null for a text that is absent, so
  // the page can read each without testing for it first.
  return Json{{"handle", check.handle},
              {"home", optional_text(check.home)},
              {"points_to", optional_text(check.points_to)},
              {"problem", optional_text(check.problem)},
              {"source", optional_text(check.source)}};
}

Json set_handle(AppCore& core, const Json& args) {
  client::Client& client = signed_in(core);
  client::devices::set_handle(client, text_arg(args, "handle"));
  // Built after the change, so the page gets its account details with the new handle; if the
  // change throws, this isn't reached.
  return me_json(client);
}

}  // namespace

// Static rows, so the span outlives the call. The rows that use `contact_action` expect a `chat`
// argument holding a direct chat's key, not a bare contact id.
std::span<const Method> contact_methods() {
  static constexpr Method rows[] = {
      {"add", add},
      {"create_invite", create_invite},
      {"accept", contact_action<client::contacts::accept_request>},
      {"decline", contact_action<client::contacts::decline_request>},
      {"cancel_request", contact_action<client::contacts::cancel_request>},
      {"block", contact_action<client::contacts::block>},
      {"unblock", contact_action<client::contacts::unblock>},
      {"remove_contact", contact_action<client::contacts::remove_contact>},
      {"profile", profile},
      {"avatar", avatar},
      {"publish_profile", publish_profile},
      {"my_presence", my_presence},
      {"set_presence", set_presence},
      {"start_verify", start_verify},
      {"verify_status", verify_status},
      {"confirm_verify", confirm_verify},
      {"cancel_verify", cancel_verify},
      {"verify_qr", verify_qr},
      {"verify_scanned", verify_scanned},
      {"handle_records", handle_records},
      {"check_handle", check_handle},
      {"set_handle", set_handle},
  };
  return rows;
}

}  // namespace corvane::app
