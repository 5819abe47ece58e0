// The release's signature check: a package is installed only when a minisign signature by the
// release key covers it.
//
// Pure; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::shell::updates {

// Standard base64 (white space around it trimmed) of UTF-8 text, as the manifest carries a
// signature file and the settings carry the release key. Throws "a signature that isn't
// base64" or "a signature that isn't text".
std::string decode_signature(std::string_view text);

// Succeeds only when `signature` (as the manifest carries it) is a pre-hashed minisign
// signature of `data` by `release_key` (as `release_key()` gives it), trusted comment included.
// Throws "the release key: {why}", "the signature: {why}", the texts of `decode_signature`, or
// "the download's signature doesn't match the release key".
void verify_signature(std::span<const std::uint8_t> data, std::string_view signature,
                      std::string_view release_key);

}  // namespace corvane::shell::updates
