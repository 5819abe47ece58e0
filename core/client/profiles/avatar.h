// Profile pictures: the picture a card points at, downloaded through the own homeserver,
// checked against the hash in the signed card, and kept for later.
//
// Two caches spare the downloads: the client's memory cache (`Client::avatars`, see
// picture_cache.h) and an encrypted disk cache, folder "avatars" of the profile, one file per
// picture named by the lower-case hex of its hash. Both are keyed by content, so a picture
// that is wrong on disk is just fetched again. The disk cache keeps at most
// `max_disk_pictures` files; writing one more removes the least recently written first.
//
// The card names the server that holds the picture, and that name goes into the path of a
// request carrying this account's session token; it must be a plain server name.
//
// Threads: under the account's core mutex; blocks on the server for a card or a download.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/client/mod.h"

namespace corvane::client::profiles {

inline constexpr std::size_t max_disk_pictures = 256;

// The MIME type and bytes of `id`'s picture; none when the account has no card, its card no
// picture, or the picture's type isn't one of the four shown. The card comes from the cache
// when there is one. Fails with the JSON reader's texts for a malformed reference, with
// "{} isn't a server name" for a server that isn't one, and with "that profile picture doesn't
// match its profile" for a download over 1 MB or with another hash.
std::optional<std::pair<std::string, Bytes>> avatar(Client& client, std::string_view id);

// Where the disk cache keeps the picture with this hash.
std::filesystem::path avatar_path(const Client& client, std::span<const std::uint8_t> sha256);

}  // namespace corvane::client::profiles
