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
// trace; every device of the account receives the bundles its siblings send. A bundle from
// another account, one this device's link secret can't open, or one whose content is malformed
// fails as a whole, before anything of it is taken in.
void handle_link_bundle(Client& client, std::string_view from, std::span<const std::uint8_t> data,
                        std::vector<ClientEvent>& events);

}  // namespace corvane::client::sync
