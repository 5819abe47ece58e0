// Deliveries to a group's hub: signed application messages, and commits with the signed
// request that lets the hub take them as the group's next step.
//
// Threads: called under the account's core mutex; blocks on the server.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::chats {

// The hub's refusal of a commit: "hub rejected the commit: {}" with the hub's reason, which
// is also kept apart so that callers can tell a lost race ("stale-epoch") from a refusal.
class CommitRejected : public Error {
 public:
  CommitRejected(std::string reason)
      : Error(Error::composed(fill("hub rejected the commit: {}", {reason}))),
        reason(std::move(reason)) {}
  std::string reason;
};

// Signs the content as an "app-message" from this account, adds it to the chat's history
// log unless `ephemeral` (before encrypting, so a failed send still leaves it logged),
// encrypts it for the group and posts it to every member plus the own account. Succeeds only
// when the hub's first result is "sent"; otherwise "send rejected: {}" with the hub's reason.
// A "stale-epoch" refusal (a commit reached the hub first) catches the group up and sends the
// message again at the new epoch, a few times at most; when the group can't be caught up it
// fails with "this device couldn't catch up with the group, so the message wasn't sent".
// Changes neither the chat nor the profile: callers keep their local copy and save.
// Posts one delivery to POST "send" and reads its result: nothing when the server answered
// "sent", else the server's error text (empty when it gave none). Fails with `no_result` when
// the answer holds no result at all.
std::optional<std::string> post_delivery(Client& client, json::JsonValue delivery,
                                         const Error& no_result);

void send_app_message(Client& client, std::span<const std::uint8_t> group,
                      const json::JsonValue& content, bool ephemeral);

// Posts the commit to the group's hub and, when the hub takes it, merges it into the group.
// Answers the members before the commit. Before the post the profile is saved with the commit
// staged and its delivery on the group's chat (`Chat::unsent`), so that a quit between the
// post and the next save leaves a profile that can still settle it; a failing save fails the
// send, with the staged commit dropped and nothing posted. When the hub refuses it, or nothing was sent, the
// staged commit is dropped ("hub rejected the commit: {}" for a refusal). When the outcome is
// unknown (no answer, a server failure, an unreadable answer) the hub may have taken it: it
// stays staged and its delivery is kept on the group's chat (`Chat::unsent`) for
// `resend_commit`; its echo or a catch-up settles it too. A group without a chat can't be
// settled later, so there it is dropped.
std::vector<mls::MemberIdentity> send_commit(Client& client, std::span<const std::uint8_t> group,
                                             mls::CommitOutput commit,
                                             const std::vector<std::string>& welcome_to);

// Sends a kept commit delivery again, while its commit is still staged. As `send_commit`,
// except that a "stale-epoch" refusal leaves the commit staged: the hub has a commit for that
// epoch, which may be this one, and only a catch-up tells.
std::vector<mls::MemberIdentity> resend_commit(Client& client, std::span<const std::uint8_t> group,
                                               const json::JsonValue& delivery);

}  // namespace corvane::client::chats
