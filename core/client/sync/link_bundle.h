// Opening the link bundle a device of this account sent to this device while it was being
// linked: the account key, the contacts and the history it brings.
//
// Threads: called by the item dispatcher, under the account's core mutex; blocks on the
// homeserver (account data, contacts' chains, history files).
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::sync {

// `from` and `data` are the delivery's. A device that waits for no bundle drops it without
// trace; every device of the account receives the bundles its siblings send. The bundle is a
// "link-bundle" record sealed to this device's HPKE key, and is taken only when its signer is
// a current device of the account's chain as the homeserver serves it, checked against the
// account's ID. A bundle from another account, one this device's link secret can't open, one
// signed by any other key or whose content or history is malformed fails as a whole, before
// anything of it is taken in, and leaves the link secret for the genuine one. A bundle that
// can't be judged or fetched in full because the server or the network failed (its chain or
// its history files) is kept in `link_bundle`, with a note, for `retry_link_bundle`.
void handle_link_bundle(Client& client, std::string_view from, std::span<const std::uint8_t> data,
                        std::vector<ClientEvent>& events);

// The bundle an earlier pass kept, handled again like a new one; a failure becomes the note
// "skipped the kept link bundle: {}" and drops it. A device no longer waiting drops it silently.
void retry_link_bundle(Client& client, std::vector<ClientEvent>& events);

}  // namespace corvane::client::sync
