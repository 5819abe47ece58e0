// The new device's side of linking: joining an account that already runs on another device.
//
// The new device makes its own device key and an HPKE key pair, leaves a signed "link-proof"
// with the homeserver, keeps everything in the profile file "link.json" and shows its link
// code. The user approves it on a signed-in device, which shows a confirmation code; typed
// here, it goes to the server in a second proof. Once the approving device has put this
// device on the account's chain, `finish_link` signs in and becomes the account's client. The
// account key, the history and the groups come after, in the link bundle the inbox opens with
// the HPKE private key kept here.
//
//   no link ──begin_link──▶ waiting ──finish_link (signed in)──▶ linked ("state.json")
//      ▲                     │  ▲ confirm_link, finish_link (not yet)
//      └─────cancel_link─────┘──┘
//
// "link.json" holds the device's private keys until the profile exists: it is written
// through the profile-file writer (encrypted when the folder has a profile key), readable by
// the user alone, in a folder only the user may enter, and removed when linking finishes or
// is given up.
//
// Threads: no client exists yet; the caller holds the profile's core mutex. `begin_link`,
// `confirm_link` and `finish_link` block on the homeserver.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/client/link_code.h"
#include "core/client/mod.h"

namespace corvane::client::devices {

// Starts linking the folder to the account `handle` on `server`: refuses a folder with an
// account ("there's already an account here") and an address that isn't HTTPS (plain HTTP to
// this machine aside) before any request, resolves the account, posts the first proof and
// only then writes "link.json", replacing any earlier one. Gives what to show.
LinkView begin_link(const std::filesystem::path& folder, std::string_view server,
                    std::string_view handle);

// What the link in progress shows; none when there is none or its file can't be read, even
// when that is because it is corrupt.
std::optional<LinkView> pending_link(const std::filesystem::path& folder);

// Posts the second proof with the typed confirmation code (normalised; it must then be 8
// characters: "the confirmation code has 8 characters, like ABCD-1234"). "link.json" stays
// as it is. Fails with "no sign-in in progress: …" when there is no readable link.
void confirm_link(const std::filesystem::path& folder, std::string_view code);

// Signs in as the linked device. None while the server still refuses the sign-in (status
// 403: the device isn't on the chain yet); "link.json" then stays. Otherwise uploads key
// packages, reads the contact list, saves the profile, removes "link.json" and gives the
// signed-in client. Any failure leaves "link.json" and no profile, so a later call starts
// over.
std::optional<Client> finish_link(const std::filesystem::path& folder);

// Gives up: removes "link.json" if there is one. Never fails. The proofs stay on the server.
void cancel_link(const std::filesystem::path& folder) noexcept;

}  // namespace corvane::client::devices
