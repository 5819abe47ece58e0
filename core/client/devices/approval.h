// Approving a new device on a device that is already signed in.
//
// The user enters (or scans) the link code the new device shows and names the device;
// `start_approval` checks the code against this account and makes the confirmation code the
// user then types on the new device. The interface keeps the `PendingApproval` and polls
// `finish_approval`, which waits for the new device's newest proof to carry that code, checks
// the proof, adds the device to the own chain and sends it the link bundle: the account key,
// the contacts, the groups and the history, sealed to the HPKE key the link code vouches for.
// The groups themselves reach the new device through the device sync that the chain append
// schedules for this device's next housekeeping pass.
//
// Threads: called under the account's core mutex; every call blocks on the homeserver.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/client/mod.h"
#include "core/identity/identity.h"

namespace corvane::client::devices {

struct PendingApproval {
  std::string name;                      // trimmed; may be empty
  std::string code;                      // "ABCD-EFGH", or empty when none has to be typed
  identity::DeviceKey device{};          // the new device's key, from the link code
  std::optional<identity::Digest> hash;  // SHA-256 of its HPKE key; none for an older code
};

// Checks the link code: its server must be this account's ("that device is signing in through
// {}, but your account is on {}") and its device not on the chain yet ("that device is already
// signed in"). A scanned code that carries the key hash needs no confirmation code.
PendingApproval start_approval(Client& client, std::string_view code, std::string_view name,
                               bool scanned);

// False while the new device has left no proof, or not yet the typed code. Otherwise checks
// the proof, adds the device (once: a repeated call after a failed bundle only resends it) and
// sends the bundle when the proof's HPKE key matches the link code's hash; then true.
bool finish_approval(Client& client, const PendingApproval& approval);

// Signs the link bundle with this device's key as a "link-bundle" record, seals it to the new
// device's HPKE key and sends it to the own account; the history goes up as an encrypted file
// first when there is any. Fails with "the link bundle wasn't sent: {}" when the server doesn't
// report it sent.
void send_link_bundle(Client& client, std::span<const std::uint8_t> hpke_public);

}  // namespace corvane::client::devices
