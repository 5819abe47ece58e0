#include "core/client/groups/housekeeping.h"

#include <algorithm>
#include <tuple>

#include "core/client/chats/chats.h"
#include "core/client/contacts/contacts.h"
#include "core/client/groups/add.h"
#include "core/client/groups/approvals.h"
#include "core/client/groups/membership.h"
#include "core/client/groups/rules.h"
#include "core/diag.h"
#include "core/platform/clock.h"

namespace corvane::client::groups {

namespace {

// How one approved add ended at this pass.
enum class Ending {
  done,         // committed, or the person was in the group already
  refused,      // the rules say no: the item goes, with a note
  no_packages,  // nobody to add yet: tried again after a growing wait
  kept,         // anything else: tried again at the next pass
};

struct Outcome {
  Ending ending;
  std::string text;  // the refusal's, for the note
};

Outcome refused(std::string text) { return {Ending::refused, std::move(text)}; }

Outcome complete_one(Client& client, const ChatKey& key, const std::string& request,
                     const json::JsonValue& approval) {
  const Chat* chat = chat_mut(client.chats, key);
  if (chat == nullptr || !chat->group) return refused("not in the group");
  const Bytes group = *chat->group;

  mls::GroupExtension extension;
  signed_::SignedRecord record;
  std::string who;
  std::uint64_t exp = 0;
  Bytes approved_request;
  std::vector<mls::MemberIdentity> members;
  std::uint64_t epoch = 0;
  try {
    extension = mls::group_extension(client.mls, group);
    record = signed_::parse(approval);
    const json::JsonValue body = json::parse(record.b);
    who = json::get_text(body, "who");
    exp = json::get_uint(body, "exp");
    approved_request = json::get_bytes(body, "request");
    members = mls::group_members(client.mls, group);
    epoch = mls::group_epoch(client.mls, group);
  } catch (const Error&) {
    // A record this device can't read now stays; reading it again may go better.
    return {Ending::kept, {}};
  }

  // The approval answers a request of this device's: adding anyone but the person that request
  // asked for would let an admin put someone into the group in the requester's name.
  const Message* asked = find_message_with_ref(request, chat->messages);
  if (asked == nullptr || asked->add_who != who) {
    diag::log("refused an approval that names someone its request didn't ask to add");
    return refused("the approval names someone the request didn't ask to add");
  }

  if (people_of(members).contains(who)) {
    set_add_state(client.chats, key, request, "added");
    return {Ending::done, {}};
  }

  try {
    check_approval(client, group, extension, record, who, epoch, platform::now() + 3600);
  } catch (const Undecided&) {
    return {Ending::kept, {}};
  } catch (const Error& e) {
    if (!e.is_composed()) return {Ending::kept, {}};
    return refused(e.message());
  }
  if (json::base64url(approved_request) != request)
    return refused("the approval is for a different request");

  try {
    const std::vector<Bytes> packages = contacts::claim_key_packages(client, who, {}, std::nullopt);
    if (packages.empty()) return {Ending::no_packages, {}};
    commit_pending_changes(client, group, packages, {request, approval, exp});
    send_group_meta(client, group);
  } catch (const Error&) {
    return {Ending::kept, {}};
  }
  set_add_state(client.chats, key, request, "added");
  chats::add_note(client, key, "You added @" + handle_of(client, who));
  return {Ending::done, {}};
}

}  // namespace

void commit_pending_changes(Client& client, std::span<const std::uint8_t> group,
                            const std::vector<Bytes>& key_packages, const ApprovalEntry& entry) {
  membership_commit_adjusted(client, group, key_packages, {}, [&](mls::GroupExtension& next) {
    next.approval = entry.approval;
    next.used.insert_or_assign(entry.request, entry.exp);
  });
}

std::uint64_t next_add_retry(std::uint64_t last_delay) {
  if (last_delay == 0) return first_add_retry;
  return std::min(last_delay * 2, last_add_retry);
}

void complete_approved_adds(Client& client, std::vector<ClientEvent>& events) {
  std::vector<std::tuple<ChatKey, std::string, json::JsonValue>> items;
  for (const auto& [key, chat] : client.chats)
    for (const auto& [request, approval] : chat.approvals)
      items.emplace_back(key, request, approval);

  // A wait outlives its approval only until the next pass.
  std::erase_if(client.add_retry, [&](const auto& entry) {
    return std::none_of(items.begin(), items.end(), [&](const auto& item) {
      return std::get<0>(item) == entry.first.first && std::get<1>(item) == entry.first.second;
    });
  });

  for (const auto& [key, request, approval] : items) {
    const auto retry_key = std::make_pair(key, request);
    const std::uint64_t now = platform::now();
    if (auto wait = client.add_retry.find(retry_key);
        wait != client.add_retry.end() && now < wait->second.next)
      continue;

    const Outcome outcome = complete_one(client, key, request, approval);
    switch (outcome.ending) {
      case Ending::kept:
        continue;
      case Ending::no_packages: {
        AddRetry& wait = client.add_retry[retry_key];
        wait.delay = next_add_retry(wait.delay);
        wait.next = now + wait.delay;
        continue;
      }
      case Ending::refused:
        chats::add_note(client, key, "Couldn't add them: " + outcome.text);
        break;
      case Ending::done:
        break;
    }
    client.add_retry.erase(retry_key);
    if (Chat* chat = chat_mut(client.chats, key)) chat->approvals.erase(request);
    events.push_back(event::ChatEvent{key});
  }
}

}  // namespace corvane::client::groups
