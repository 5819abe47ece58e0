// The link code a new device shows while it waits to join an account, and what it shows with
// it.
//
// A link code names the new device's Ed25519 key, the SHA-256 of its HPKE key and the
// homeserver it signs in through:
//
//   link-ABCD-EFGH-…-XYZ@hs1.test     25 groups of 4 and one of 3: the 103 base32 characters
//                                     of key (32 bytes) ‖ hash (32 bytes)
//   link-ABCD-…-WXYZ                  older form: 13 groups of 4, the device key alone
//
// Base32 is RFC 4648's alphabet, upper case, without padding. The user reads the code aloud,
// types it or scans its QR picture on a signed-in device, so the parser forgives case,
// missing dashes and blanks, but not a prefix typed in capitals.
//
// Threads: pure; any thread may call these.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity/identity.h"
#include "core/json/json.h"

namespace corvane::client {

// The HPKE info text that seals and opens the bundle handing a linked device the account.
inline constexpr std::string_view link_bundle_info = "quendary link bundle";

struct ParsedLinkCode {
  std::optional<std::string> server;  // none in the older form, or with nothing after "@"
  identity::DeviceKey device{};
  std::optional<identity::Digest> key_hash;  // none in the older form
};

// What the new device shows while it waits.
struct LinkView {
  std::string code;    // the link code text
  std::string qr;      // the code as an SVG picture (empty when it can't be drawn)
  std::string handle;  // the account being joined
};

// The consecutive `n`-byte pieces of `text`, the last one shorter when `n` doesn't divide its
// length; none for the empty text. `n` of 0 is a defect.
std::vector<std::string> chunk_text(std::string_view text, std::size_t n);

// The new-form link code of a device key, its HPKE key's hash and the homeserver's name.
std::string link_code_text(const identity::DeviceKey& device, const identity::Digest& key_hash,
                           std::string_view server);

// Reads a typed, pasted or scanned link code of either form. Fails with "that doesn't look
// like a link code" when the cleaned text isn't base32, and "that link code is the wrong
// length" when it decodes to neither 32 nor 64 bytes.
ParsedLinkCode parse_link_code(std::string_view text);

// What a stored link ("link.json": `device` seed, `hpke_pub`, `server`, `handle`) shows. None
// when a member it needs is missing or malformed; never an error, since a caller reads none
// as "no link in progress". Without `hpke_pub` the code is the older form.
std::optional<LinkView> link_state(const json::JsonValue& state);

}  // namespace corvane::client
