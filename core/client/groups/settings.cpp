/*
 * Changes a group's admins, name, topic and picture, and leaves a note in the chat after a change.
 * An admin change goes out through `membership_commit`. Name, topic and picture are written into
 * the chat entry first, because `send_group_meta` is handed only the client and the group, and are
 * put back if it throws an `Error`. The note and the save come last, so a failed send leaves
 * neither.
 */
#include "core/client/groups/settings.h"

#include <algorithm>

#include "core/client/chats/chats.h"
#include "core/client/groups/lookups.h"
#include "core/client/groups/membership.h"
#include "core/client/groups/rules.h"
#include "core/client/store/store.h"
#include "core/unicode.h"

namespace corvane::client::groups {

namespace {

std::vector<std::string> admins_of(Client& client, std::span<const std::uint8_t> group) {
  try {
    return mls::group_extension(client.mls, group).admins;
  } catch (const Error&) {
    // An extension this device can't read gives nobody the rights of an admin.
    return {};
  }
}

Error too_long() {
  return Error::composed(fill("a name is at most {} characters, a topic {}",
                              {std::to_string(max_name_chars), std::to_string(max_topic_chars)}));
}

}  // namespace

void set_admin(Client& client, std::string_view chat, std::string_view who, bool on) {
  const GroupChat found = group_of_chat(client, chat);
  const std::string person = find_member(client, found.group, who);
  const std::vector<std::string> admins = admins_of(client, found.group);
  if (std::find(admins.begin(), admins.end(), client.id) == admins.end())
    throw Error::literal("only an admin can change who's an admin");

  const bool is_admin = std::find(admins.begin(), admins.end(), person) != admins.end();
  if (is_admin == on) return;
  // Past the check above, `!on` means the person is in the list, so a list of one holds just them
  // and removing them would empty it.
  if (!on && admins.size() == 1)
    throw Error::literal("a group needs an admin: make someone else an admin first");

  membership_commit(client, found.group, {}, {}, AdminChange{.who = person, .on = on});

  const std::string named = person == client.id ? "yourself" : "@" + handle_of(client, person);
  chats::add_note(client, found.key,
                  fill(on ? "You made {} an admin" : "You removed {} as an admin", {named}));
  store::save_profile(client);
}

void set_meta(Client& client, std::string_view chat, const std::optional<std::string>& name,
              const std::optional<std::string>& topic) {
  const GroupChat found = group_of_chat(client, chat);
  // Sending the settings unchanged would tell every member nothing and leave a misleading
  // note here.
  if (!name && !topic) return;

  // Both texts are trimmed and measured before the chat is touched, so a topic that is too long
  // also keeps a good name from being applied. A name of 100 characters with spaces around it
  // passes; one of 101 doesn't.
  std::optional<std::string> new_name, new_topic;
  if (name) {
    new_name = std::string(unicode::trim_white_space(*name));
    if (unicode::scalar_count(*new_name) > max_name_chars) throw too_long();
  }
  if (topic) {
    new_topic = std::string(unicode::trim_white_space(*topic));
    if (unicode::scalar_count(*new_topic) > max_topic_chars) throw too_long();
  }

  Chat& c = client.chats.at(found.key);
  const std::string old_name = c.name, old_topic = c.topic;
  if (new_name) c.name = *new_name;
  if (new_topic) c.topic = *new_topic;
  try {
    send_group_meta(client, found.group);
  } catch (const Error&) {
    // Both fields go back, whichever was asked for; one that wasn't changed just gets its own
    // value again.
    Chat& back = client.chats.at(found.key);
    back.name = old_name;
    back.topic = old_topic;
    throw;
  }

  std::string note;
  // One note covers the call, so with both given it speaks of the name alone. The `else` may read
  // `new_topic` because the early return has ruled out that neither was given.
  if (new_name)
    note = new_name->empty() ? "You removed the group's name"
                             : "You named the group \"" + *new_name + "\"";
  else
    note = new_topic->empty() ? "You removed the topic" : "You changed the topic";
  chats::add_note(client, found.key, std::move(note));
  store::save_profile(client);
}

void set_picture(Client& client, std::string_view chat,
                 const std::optional<GroupPicture>& picture) {
  const GroupChat found = group_of_chat(client, chat);
  if (picture) check_group_picture(picture->mime, picture->data);

  Chat& c = client.chats.at(found.key);
  // `old` takes the previous picture, or none, so the handler can restore exactly what was there.
  std::optional<GroupPicture> old = std::exchange(c.picture, picture);
  try {
    send_group_meta(client, found.group);
  } catch (const Error&) {
    client.chats.at(found.key).picture = std::move(old);
    throw;
  }

  chats::add_note(client, found.key,
                  picture ? "You changed the group's picture" : "You removed the group's picture");
  store::save_profile(client);
}

}  // namespace corvane::client::groups
