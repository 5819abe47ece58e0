/*
 * Adds people to a group, at once for an admin and by request for others. A request exists twice:
 * as an app message to the group and as a local message in state "open", both under the same
 * random ID. Answering finds the local message by that ID, sends the answer and then moves the
 * state. In each path the profile is saved last, so an error on the way skips the save.
 */
#include "core/client/groups/add.h"

#include <algorithm>

#include "core/client/chats/chats.h"
#include "core/client/chats/send.h"
#include "core/client/contacts/contacts.h"
#include "core/client/content/content.h"
#include "core/client/groups/approvals.h"
#include "core/client/groups/lookups.h"
#include "core/client/groups/membership.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "crypto/random.h"

namespace corvane::client::groups {

std::string add_member(Client& client, std::string_view chat, std::string_view who) {
  const GroupChat target = group_of_chat(client, chat);
  const std::string person = resolve_person(client, who);
  const std::vector<mls::MemberIdentity> members = mls::group_members(client.mls, target.group);
  if (people_of(members).contains(person))
    throw Error::composed(fill("@{} is already in this group", {handle_of(client, person)}));

  if (is_admin(client, target.group)) {
    const std::vector<Bytes> packages =
        contacts::claim_key_packages(client, person, {}, std::nullopt);
    // Without this check the commit below would go out with no device to add.
    if (packages.empty())
      throw Error::composed(fill("@{} has no devices to add yet", {handle_of(client, person)}));
    // The commit comes before the group-meta, so that the newcomer is already a member when the
    // meta is sent.
    membership_commit(client, target.group, packages, {});
    send_group_meta(client, target.group);
    chats::add_note(client, target.key, "You added @" + handle_of(client, person));
    store::save_profile(client);
    return "added";
  }

  const Bytes id = crypto::random_bytes(16);
  const std::uint64_t ts = platform::now();
  chats::send_app_message(client, target.group, content::add_request_content(id, ts, person),
                          false);
  Message request;
  // The stored ID is the base64url text of the 16 bytes sent; answer_request decodes it to get the
  // same bytes back for the answer.
  request.id = json::base64url(id);
  request.from = client.id;
  request.out = true;
  request.ts = ts;
  request.add_who = person;
  request.add_state = "open";
  chats::push_message(client, target.key, std::move(request));
  store::save_profile(client);
  return "requested";
}

void answer_request(Client& client, std::string_view chat, std::string_view request, bool approve) {
  const GroupChat target = group_of_chat(client, chat);
  if (!is_admin(client, target.group)) throw Error::literal("only an admin can answer that");
  const Chat& stored = client.chats.at(target.key);
  const Message* message = find_message_with_ref(request, stored.messages);
  if (message == nullptr) throw Error::literal("no such request");
  // Only an open request passes, so a second answer from this profile can't overturn the first.
  if (message->add_state != "open") throw Error::literal("that request was already answered");
  // The values are copied out because `message` points into the chat's message list, which may
  // change while the answer is sent. Afterwards set_add_state finds the message again by ID.
  const Bytes request_id = json::from_base64url(message->id);
  const std::string who = message->add_who;
  const std::string message_id = message->id;

  // Stays empty when declining; the answer then carries the request's ID without an approval.
  std::optional<json::JsonValue> approval;
  if (approve) {
    ApprovalBody body;
    body.group = target.group;
    body.request = request_id;
    body.who = who;
    body.by = client.id;
    // The current epoch is the lowest bound: check_approval refuses the approval for a group at an
    // earlier epoch than this.
    body.epoch = mls::group_epoch(client.mls, target.group);
    body.exp = platform::now() + approval_lifetime;
    approval = signed_::to_value(sign_approval(body, client.device));
  }
  chats::send_app_message(
      client, target.group,
      content::add_answer_content(platform::now(), request_id, std::move(approval)), false);
  // Reached only when the send didn't throw, so after a failed send the request is still "open"
  // and can be answered again.
  set_add_state(client.chats, target.key, message_id, approve ? "approved" : "declined");
  store::save_profile(client);
}

void set_add_state(ChatMap& chats, std::string_view chat, std::string_view message,
                   std::string_view state) {
  if (message.empty()) return;
  Chat* found = chat_mut(chats, chat);
  if (found == nullptr) return;
  if (Message* m = find_message_mut(message, found->messages)) m->add_state = std::string(state);
}

}  // namespace corvane::client::groups
