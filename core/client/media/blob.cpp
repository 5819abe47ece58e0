#include "core/client/media/blob.h"

#include <array>

#include "core/account.h"
#include "core/api/api.h"
#include "core/client/mod.h"

namespace corvane::client::media {

namespace {

// Each key seals exactly one blob, which is what makes a fixed nonce safe.
constexpr std::array<std::uint8_t, 12> blob_nonce{};

}  // namespace

Bytes seal_blob(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plain) {
  // The account AEAD writes the nonce in front; a blob doesn't carry it.
  Bytes sealed = account::encrypt(key, blob_nonce, {}, plain);
  sealed.erase(sealed.begin(), sealed.begin() + blob_nonce.size());
  return sealed;
}

Bytes open_blob(std::span<const std::uint8_t> key, Bytes blob) {
  blob.insert(blob.begin(), blob_nonce.begin(), blob_nonce.end());
  return account::decrypt(key, {}, blob);
}

bool blob_matches(std::span<const std::uint8_t> expected, std::span<const std::uint8_t> blob) {
  if (expected.size() != sha256_size) return false;
  return sha256_matches(expected.first<sha256_size>(), blob);
}

std::string checked_server(const json::JsonValue& ref) {
  std::string server = json::get_text(ref, "server");
  if (!api::is_server_name(server)) throw Error::literal("a media-ref with a bad server");
  return server;
}

std::string media_path(std::string_view server, std::span<const std::uint8_t> id) {
  return "media/" + api::percent_encode(server) + "/" + api::percent_encode(json::base64url(id));
}

}  // namespace corvane::client::media
