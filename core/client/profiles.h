// Profile cards: the signed card every account publishes with its name, bio, links, picture
// and public invite code.
//
// A card travels and is stored as a "profile" signed record. Reading one cleans what a person
// typed (control and direction characters out, white space trimmed, lengths capped) and keeps
// the record's canonical text, which is what "profiles.json" holds per identity ID. Reading
// never checks the signature or the owner: a fetched card is checked before it is read, and a
// stored card was checked when it was fetched.
//
// The client keeps the newest card it has seen of every account, its own included, in
// `Client::profiles`. A cached card is only ever replaced by one of an equal or higher
// version, and nothing is ever removed, so a server that serves an old card can't roll a
// contact's name back.
//
// Threads: `publish` and `fetch_profile` run under the account's core mutex and block on the
// server; the lookups only read the cache, under the same mutex. `parse_card` and
// `read_stored_card` are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/signed.h"

namespace corvane::client {
class Client;
}

namespace corvane::client::profiles {

// Longest name and bio, in Unicode scalar values, and the most links a card shows.
inline constexpr std::size_t max_name = 64;
inline constexpr std::size_t max_bio = 500;
inline constexpr std::size_t max_links = 5;
// The largest picture a card may carry, in bytes.
inline constexpr std::size_t max_picture = 1'000'000;

struct ProfileCard {
  std::string name;                // cleaned; empty when the card has none
  std::string bio;                 // cleaned; empty when none
  std::vector<std::string> links;  // https links as published
  std::string invite;              // the public invite code after "::"; empty when none
  std::string record;              // the whole signed record as canonical JSON text; what is stored
  std::optional<json::JsonValue> avatar;  // the picture's media object, exactly as carried
  std::uint64_t v = 0;                    // version; every publish raises it
  std::uint64_t ts = 0;                   // Unix seconds of signing; 0 when the card has none

  bool operator==(const ProfileCard&) const = default;
};

// The card of a record whose envelope is already parsed. Fails with the body's parse error,
// or with the JSON reader's text for a `v` that is missing or not a non-negative integer;
// every other member falls back to empty when missing or of another kind.
ProfileCard parse_card(const signed_::SignedRecord& record);

// One value of "profiles.json": the record's text, read as JSON, as an envelope and as a card.
// None for a value that isn't text or fails any of those steps.
std::optional<ProfileCard> read_stored_card(const json::JsonValue& value);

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
// picture is checked and uploaded after the current card has been fetched. A failure after
// the upload leaves the picture uploaded but the card cache as it was. Texts must be UTF-8.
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
