// A profile card as read from its signed "profile" record.
//
// Reading a card cleans what a person typed (control and direction characters out, white
// space trimmed, lengths capped) and keeps the record's canonical text, which is what
// "profiles.json" holds per identity ID. Reading never checks the signature or the owner: a
// fetched card is checked before it is read, and a stored card was checked when it was
// fetched.
//
// Pure functions on plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/signed.h"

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

// A text another account sent, as this device shows it: control characters other than line
// feed and the direction marks dropped, white space trimmed at both ends, at most `limit`
// characters kept. Card names and bios read this way, and so do presence statuses.
std::string clean_text(std::string_view text, std::size_t limit);

// What a person typed, without white space at either end, and its length in characters.
struct Trimmed {
  std::string text;
  std::size_t length = 0;
};
Trimmed trim(std::string_view text);

}  // namespace corvane::client::profiles
