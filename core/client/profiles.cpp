#include "core/client/profiles.h"

#include <utf8proc.h>

#include "core/unicode.h"

namespace corvane::client::profiles {
namespace {

using json::JsonValue;

// Characters a card may not carry: control characters other than line feed, and the
// direction marks and embeddings that could make a name display as someone else's.
bool dropped(std::int32_t cp) {
  return (cp <= 0x1F && cp != 0x0A) || (cp >= 0x7F && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Cleans `text`, trims Unicode white space at both ends and keeps at most `limit` characters.
// Bodies come from the strict JSON parser, so the text is valid UTF-8.
std::string tidy(std::string_view text, std::size_t limit) {
  struct Piece {
    std::size_t from, to;
    bool space;
  };
  std::vector<Piece> kept;
  const auto* base = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(base + at, static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
    if (n <= 0) defect("card text isn't UTF-8");
    const auto len = static_cast<std::size_t>(n);
    if (!dropped(cp)) kept.push_back({at, at + len, unicode::is_white_space(cp)});
    at += len;
  }
  std::size_t first = 0;
  std::size_t last = kept.size();
  while (first < last && kept[first].space) ++first;
  while (last > first && kept[last - 1].space) --last;
  if (last - first > limit) last = first + limit;
  std::string out;
  for (std::size_t i = first; i < last; ++i)
    out.append(text.substr(kept[i].from, kept[i].to - kept[i].from));
  return out;
}

// Whether `link` has a host as an "https://" URL: the authority up to the first "/", "?" or
// "#", without any user part and port, must not be empty.
bool has_https_host(std::string_view link) {
  constexpr std::string_view scheme = "https://";
  if (!link.starts_with(scheme)) return false;
  std::string_view authority = link.substr(scheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  return !authority.substr(0, authority.find(':')).empty();
}

std::string text_or_empty(const JsonValue& body, std::string_view key) {
  const JsonValue* member = json::get(body, key);
  const std::string* text = member ? member->as_text() : nullptr;
  return text ? *text : std::string();
}

}  // namespace

ProfileCard parse_card(const signed_::SignedRecord& record) {
  const JsonValue body = json::parse(record.b);
  ProfileCard card;
  card.v = json::get_uint(body, "v");
  if (const JsonValue* ts = json::get(body, "ts")) {
    if (const std::int64_t* i = ts->as_int(); i != nullptr && *i >= 0)
      card.ts = static_cast<std::uint64_t>(*i);
  }
  card.name = tidy(text_or_empty(body, "name"), max_name);
  card.bio = tidy(text_or_empty(body, "bio"), max_bio);
  if (const JsonValue* links = json::get(body, "links")) {
    if (const json::Array* elements = links->as_array()) {
      for (const JsonValue& e : *elements) {
        if (card.links.size() == max_links) break;
        const std::string* link = e.as_text();
        if (link != nullptr && has_https_host(*link)) card.links.push_back(*link);
      }
    }
  }
  if (const JsonValue* avatar = json::get(body, "avatar")) card.avatar = *avatar;
  card.invite = text_or_empty(body, "invite");
  card.record = signed_::to_text(record);
  return card;
}

std::optional<ProfileCard> read_stored_card(const JsonValue& value) {
  const std::string* text = value.as_text();
  if (text == nullptr) return std::nullopt;
  try {
    return parse_card(signed_::parse_text(*text));
  } catch (const Error&) {
    // A card that no longer reads is left out of the cache; the next fetch brings it back.
    return std::nullopt;
  }
}

}  // namespace corvane::client::profiles
