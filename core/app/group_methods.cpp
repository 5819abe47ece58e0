// The group side of the method table. The groups module checks the rules, sends the commits
// and saves; these rows only read and type the arguments and shape the answers.
#include <optional>
#include <string>
#include <vector>

#include "core/app/args.h"
#include "core/app/lists.h"
#include "core/app/methods.h"
#include "core/client/groups/add.h"
#include "core/client/groups/create.h"
#include "core/client/groups/hub_move.h"
#include "core/client/groups/leave.h"
#include "core/client/groups/recreate.h"
#include "core/client/groups/settings.h"
#include "core/client/groups/state.h"
#include "core/error.h"

namespace corvane::app {

namespace {

// The arguments go into locals before `signed_in` is called, here and in the other rows. C++
// leaves the order of evaluation within one call open, so nesting them all would leave it
// undecided which failure the interface gets to see.
Json create_group(AppCore& core, const Json& args) {
  const std::string name = text_or_empty(args, "name");
  const std::vector<std::string> members = text_list_arg(args, "members");
  return client::groups::create_group(signed_in(core), name, members);
}

Json group_members(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  client::Client& client = signed_in(core);
  // The member records don't say which one is the account itself, so its own ID goes along for the
  // "me" flag.
  return member_item_json(client::groups::members(client, chat), client.id);
}

// Answers what `add_member` returns, unlike the rows below that answer null once their operation
// has come back without throwing.
Json group_add(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  const std::string who = text_arg(args, "who");
  return client::groups::add_member(signed_in(core), chat, who);
}

Json group_answer(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  const std::string request = text_arg(args, "request");
  // No default is passed here, unlike for `on` in `group_admin`: letting someone in or turning
  // them away has to be said outright.
  const bool approve = bool_arg(args, "approve");
  client::groups::answer_request(signed_in(core), chat, request, approve);
  return nullptr;
}

Json group_remove(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  const std::string who = text_arg(args, "who");
  client::groups::remove_member(signed_in(core), chat, who);
  return nullptr;
}

// One row both gives and takes the role: arguments with just "chat" and "who" call `set_admin`
// with true.
Json group_admin(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  const std::string who = text_arg(args, "who");
  // Only an explicit false takes the role away.
  const bool on = opt_bool_arg(args, "on", true);
  client::groups::set_admin(signed_in(core), chat, who, on);
  return nullptr;
}

Json group_leave(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  client::groups::leave_group(signed_in(core), chat);
  return nullptr;
}

// Name and topic travel as optionals, so `set_meta` can tell a field that wasn't given from one
// that was, and a caller can send just one of them.
Json group_meta(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  const std::optional<std::string> name = opt_text_arg(args, "name");
  const std::optional<std::string> topic = opt_text_arg(args, "topic");
  client::groups::set_meta(signed_in(core), chat, name, topic);
  return nullptr;
}

// Absent or null removes the picture; anything else must be {mime, data} with base64 data.
std::optional<client::GroupPicture> picture_arg(const Json& args) {
  const Json* value = member(args, "picture");
  if (!value || value->is_null()) return std::nullopt;
  // The mime is checked before the data, so a picture of {} fails with "missing mime". Both are
  // looked up inside the picture object, not among the method's own arguments.
  const std::optional<std::string> mime = opt_text_arg(*value, "mime");
  if (!mime) throw Error::literal("missing mime");
  const std::optional<std::string> data = opt_text_arg(*value, "data");
  if (!data) throw Error::literal("missing data");
  // The interface sends base64 text; the groups module gets the decoded bytes.
  return client::GroupPicture{*mime, decode_file_data(*data)};
}

// The picture is read and decoded before `signed_in`, so a malformed one fails before the account
// is touched. No value is passed on as it is and means removal.
Json group_picture(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  const std::optional<client::GroupPicture> picture = picture_arg(args);
  client::groups::set_picture(signed_in(core), chat, picture);
  return nullptr;
}

// Makes a handler out of an operation that needs only the chat and returns nothing. The operation
// is a template argument because a `Handler` is a plain function pointer and has no room for a
// captured value; each instance is a function of its own that fits a table row.
template <void (*operation)(client::Client&, std::string_view)>
Json chat_operation(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  operation(signed_in(core), chat);
  return nullptr;
}

// Can't be a `chat_operation`, since the result of `recreate_group` is the answer and that
// template would answer null.
Json group_recreate(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  return client::groups::recreate_group(signed_in(core), chat);
}

}  // namespace

std::span<const Method> group_methods() {
  // The returned span points into this array, so it must be static; a local array would be gone on
  // return. A new handler can be reached through this table only once it has a row here.
  static constexpr Method rows[] = {
      {"create_group", create_group},
      {"group_members", group_members},
      {"group_add", group_add},
      {"group_answer", group_answer},
      {"group_remove", group_remove},
      {"group_admin", group_admin},
      {"group_leave", group_leave},
      {"group_meta", group_meta},
      {"group_picture", group_picture},
      {"group_move_hub", chat_operation<client::groups::move_hub>},
      {"group_recreate", group_recreate},
      {"group_switch", chat_operation<client::groups::switch_group>},
      {"group_keep", chat_operation<client::groups::keep_group>},
  };
  return rows;
}

}  // namespace corvane::app
