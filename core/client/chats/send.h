// Deliveries to a group's hub: signed application messages, and commits with the signed
// request that lets the hub take them as the group's next step.
//
// Threads: called under the account's core mutex; blocks on the server.
#pragma once
#include <optional>
#include <span>
#include <string_view>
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

// Posts one delivery to POST "send" and reads its result: nothing when the server answered
// "sent", else the server's error text (empty when it gave none). Fails with `no_result` when
// the answer holds no result at all.
std::optional<std::string> post_delivery(Client& client, json::JsonValue delivery,
                                         const Error& no_result);

// How many passes may leave an outbox item's outcome open before it counts as not sent.
inline constexpr std::uint64_t max_outbox_tries = 8;

// Signs the content as an "app-message" from this account, encrypts it for the group and posts
// it to every member plus the own account. Succeeds only when the hub's first result is
// "sent"; otherwise "send rejected: {}" with the hub's reason.
//
// Nothing the server can't take back happens before it is on disk: the encryption spends a
// generation of this device's sending keys, so the profile is saved with the advanced keys
// before the post. Unless `ephemeral`, the encrypted delivery is saved with them in the outbox
// (`Client::outbox`), together with `shown`'s message when the caller put one in the chat (its
// state follows the send's); when the hub's answer is lost, these very bytes are posted again
// by the next pass (`flush_outbox`), never re-encrypted under a generation that may have gone
// out. Older items of the outbox go first. The signed record joins the chat's history log once
// the hub took it.
//
// A "stale-epoch" refusal (a commit reached the hub first) catches the group up and sends the
// message again at the new epoch, a few times at most; when the group can't be caught up it
// fails with "this device couldn't catch up with the group, so the message wasn't sent". When
// the outcome stays open (or an older item's open outcome holds it back), it fails with that
// post's error; the item then stays in the outbox only when `shown`'s message tells the user
// where it stands, so nothing the user was told failed happens later. Only an item whose
// command never answered (the program was stopped) goes again without a message of its own.
// On success the caller makes its local change and saves.
void send_app_message(Client& client, std::span<const std::uint8_t> group,
                      const json::JsonValue& content, bool ephemeral, std::string_view shown = {});

// Sends a content that shows as a message of its own: `message` joins chat `key` as "sending",
// saved with the encrypted delivery, and its state then follows the hub's answer ("not sent"
// with the reason when the hub refused it). Once the message is saved the send is taken and
// this returns normally, whatever the hub said; it fails only when nothing of it was kept (the
// message leaves the chat again). The caller saves.
void send_message(Client& client, std::span<const std::uint8_t> group,
                  const json::JsonValue& content, const ChatKey& key, Message message);

// Posts what waits in the outbox, oldest first, until one's outcome stays open again. An item
// the hub took makes its own change here (as one from another own device would) and joins the
// log; one refused, or open after `max_outbox_tries` passes, is "not sent". A settled item's
// chat gets a "chat-event". Never fails; the caller saves.
void flush_outbox(Client& client, std::vector<ClientEvent>& events);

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
