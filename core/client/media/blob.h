// The sealed form of a file on a media server, and where a reference says it lives.
//
// Every chunk of a file is sealed with a fresh 16-byte key under the account AEAD and a
// fixed nonce; the nonce isn't stored with the blob. A reference names the blob's server,
// its ID there, the key and the SHA-256 of the sealed bytes.
//
// Pure functions; nothing here is shared between threads.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json/json.h"

namespace corvane::client::media {

inline constexpr std::size_t file_key_size = 16;
inline constexpr std::size_t blob_id_size = 16;
inline constexpr std::size_t sha256_size = 32;
inline constexpr std::string_view blob_type = "application/octet-stream";

Bytes seal_blob(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plain);
// Takes the blob over: it becomes the AEAD's input with the nonce in front.
Bytes open_blob(std::span<const std::uint8_t> key, Bytes blob);
// Whether the blob's SHA-256 is `expected`; a digest of another length never matches.
bool blob_matches(std::span<const std::uint8_t> expected, std::span<const std::uint8_t> blob);

// The reference's "server", refused ("a media-ref with a bad server") unless it is a server
// name: it becomes part of a request path, where a "/" or ".." would change which resource
// is asked for.
std::string checked_server(const json::JsonValue& ref);
// The request path of a blob on its server.
std::string media_path(std::string_view server, std::span<const std::uint8_t> id);

}  // namespace corvane::client::media
