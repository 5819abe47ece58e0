// Profile cards: the signed card every account publishes with its name, bio, links, picture
// and public invite code, and the cache of the cards this account has seen.
//
// The client keeps the newest card it has seen of every account, its own included, in
// `Client::profiles`. A cached card is only ever replaced by one of an equal or higher
// version, and nothing is ever removed, so a server that serves an old card can't roll a
// contact's name back.
//
// Threads: `publish` and `fetch_profile` run under the account's core mutex and block on the
// server; the lookups only read the cache, under the same mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/client/mod.h"
#include "core/client/profiles/card.h"
#include "core/json/json.h"

namespace corvane::client::profiles {

// What publishing does with the card's picture: carry the current one over, publish none, or
// upload a new one.
struct PictureChange {
  struct Keep {};
  struct Remove {};
  struct New {
    std::string mime;  // "image/png", "image/jpeg", "image/webp" or "image/gif"
    Bytes bytes;       // at most `max_picture`
  };
  std::variant<Keep, Remove, New> change;
};

// Validates the inputs, signs the own card with this device's key, posts it, caches it and
// saves the profile. The version is one above the server's card; a server that holds a newer
// card (409) or refuses the carried invite as stale (400, when a public invite is wanted)
// gets up to two more attempts. Name, bio and links are refused before any request; a new
// picture is checked and uploaded after the current card has been fetched, and kept in the
// picture cache under the hash the server confirmed. A failure after the upload leaves the
// picture uploaded but the card cache as it was. Texts must be UTF-8.
ProfileCard publish(Client& client, std::string_view name, std::string_view bio,
                    const std::vector<std::string>& links, const PictureChange& picture,
                    bool public_invite);

// The card of `id`: the cached one unless `fresh`, else the server's after checking that it
// is `id`'s and signed by one of `id`'s current devices. None when the account never
// published a card. A fetched card older than the cached one is passed over and the cached
// one returned. Doesn't save the profile.
std::optional<ProfileCard> fetch_profile(Client& client, std::string_view id, bool fresh);

// A copy of the cached card; never asks the server.
std::optional<ProfileCard> cached_profile(const Client& client, std::string_view id);

// The cached card's name; none without a card or when its name is empty.
std::optional<std::string> display_name(const Client& client, std::string_view id);

}  // namespace corvane::client::profiles
