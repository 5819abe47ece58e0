/*
 * Turns a device's public key into text a person can carry to another device, and back.
 * `link_state` derives the key from the stored seed, has it written as dashed base32 and draws
 * that text as a QR picture; `parse_link_code` undoes the writing. Both directions rely on the
 * same 64-byte layout, the device key in the first 32 bytes and the hash in the last 32, so a
 * change to one must be made in the other.
 */
#include "core/client/link_code.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "core/base32.h"
#include "core/client/qr.h"
#include "core/error.h"
#include "core/unicode.h"
#include "crypto/ed25519.h"
#include "crypto/secret.h"

namespace corvane::client {
namespace {

constexpr std::size_t group = 4;

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& piece : pieces) {
    if (!out.empty()) out += '-';
    out += piece;
  }
  return out;
}

std::string grouped_base32(std::span<const std::uint8_t> bytes) {
  return joined(chunk_text(base32::encode(bytes, base32::Case::upper), group));
}

bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::vector<std::string> chunk_text(std::string_view text, std::size_t n) {
  if (n == 0) defect("chunk_text needs pieces of at least one byte");
  std::vector<std::string> out;
  // Rounds up: 103 characters in fours need (103 + 3) / 4 = 26 pieces, the last holding 3.
  out.reserve((text.size() + n - 1) / n);
  for (std::size_t at = 0; at < text.size(); at += n) out.emplace_back(text.substr(at, n));
  return out;
}

std::string link_code_text(const identity::DeviceKey& device, const identity::Digest& key_hash,
                           std::string_view server) {
  std::array<std::uint8_t, 64> payload{};
  std::copy(device.begin(), device.end(), payload.begin());
  std::copy(key_hash.begin(), key_hash.end(), payload.begin() + device.size());
  return "link-" + grouped_base32(payload) + "@" + std::string(server);
}

ParsedLinkCode parse_link_code(std::string_view text) {
  text = unicode::trim_white_space(text);
  ParsedLinkCode parsed;
  // With nothing after the "@", the whole text stays in `code`, and the filter below drops the "@"
  // along with the dashes.
  std::string_view code = text;
  // The last "@": a server name never holds one, a code part never does either.
  if (const auto at = text.rfind('@'); at != std::string_view::npos && at + 1 < text.size()) {
    parsed.server = std::string(unicode::trim_white_space(text.substr(at + 1)));
    code = text.substr(0, at);
  }
  // Only the prefix as the device writes it is dropped: "LINK-" is left in, so that a code
  // pasted whole in capitals fails instead of parsing as something else.
  if (code.starts_with("link-") || code.starts_with("link ")) code.remove_prefix(5);
  // Grouping and case vanish here: "abcd-efgh" and "ABCD EFGH" both become "ABCDEFGH". Letters and
  // digits outside the base32 alphabet are kept, so the decoder sees a mistyped character instead
  // of a silently shortened code.
  std::string cleaned;
  cleaned.reserve(code.size());
  for (const char c : code)
    if (is_ascii_alnum(c)) cleaned += ascii_upper(c);
  const std::optional<Bytes> payload = base32::decode_upper(cleaned);
  if (!payload) throw Error::literal("that doesn't look like a link code");
  // The older form: `key_hash` stays unset, while a server found after "@" is still returned.
  if (payload->size() == 32) {
    std::copy(payload->begin(), payload->end(), parsed.device.begin());
    return parsed;
  }
  if (payload->size() != 64) throw Error::literal("that link code is the wrong length");
  std::copy(payload->begin(), payload->begin() + 32, parsed.device.begin());
  identity::Digest hash{};
  std::copy(payload->begin() + 32, payload->end(), hash.begin());
  parsed.key_hash = hash;
  return parsed;
}

std::optional<LinkView> link_state(const json::JsonValue& state) {
  const json::JsonValue* device = json::get(state, "device");
  if (!device) return std::nullopt;
  std::optional<Bytes> seed_bytes = json::as_bytes(*device);
  if (!seed_bytes) return std::nullopt;
  const crypto::Secret seed(*seed_bytes);
  // Wiped before the length check, so that the early returns below leave no seed in this buffer.
  crypto::wipe(seed_bytes->data(), seed_bytes->size());
  if (seed.size() != 32) return std::nullopt;
  identity::DeviceKey public_key{};
  try {
    public_key = crypto::ed25519::public_key(seed);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }

  LinkView view;
  // Once `hpke_pub` is present, a malformed value or a missing server gives no view at all; it
  // doesn't fall back to the older form.
  if (const json::JsonValue* hpke_pub = json::get(state, "hpke_pub")) {
    const std::optional<Bytes> hpke = json::as_bytes(*hpke_pub);
    const json::JsonValue* server = json::get(state, "server");
    if (!hpke || !server || !server->as_text()) return std::nullopt;
    view.code = link_code_text(public_key, identity::sha256(*hpke), *server->as_text());
  } else {
    view.code = "link-" + grouped_base32(public_key);
  }
  const json::JsonValue* handle = json::get(state, "handle");
  if (!handle || !handle->as_text()) return std::nullopt;
  view.handle = *handle->as_text();
  view.qr = qr_svg(view.code);
  return view;
}

}  // namespace corvane::client
