#include "core/client/profiles/card.h"

#include <utf8proc.h>

#include "core/client/handles/handles.h"
#include "core/error.h"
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

// One character of a text: where its bytes are and what it is.
struct Char {
  std::size_t from, to;
  std::int32_t cp;
};

// The characters of a UTF-8 text. Card bodies come from the strict JSON parser and typed
// texts from the interface's JSON, so anything else is a caller's bug.
std::vector<Char> chars_of(std::string_view text) {
  std::vector<Char> out;
  const auto* base = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(base + at, static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
    if (n <= 0) defect("card text isn't UTF-8");
    const auto len = static_cast<std::size_t>(n);
    out.push_back({at, at + len, cp});
    at += len;
  }
  return out;
}

// Narrows the characters [first, last) to leave out white space at either end.
void trim_range(const std::vector<Char>& chars, std::size_t& first, std::size_t& last) {
  while (first < last && unicode::is_white_space(chars[first].cp)) ++first;
  while (last > first && unicode::is_white_space(chars[last - 1].cp)) --last;
}

std::string text_or_empty(const JsonValue& body, std::string_view key) {
  const JsonValue* member = json::get(body, key);
  const std::string* text = member ? member->as_text() : nullptr;
  return text ? *text : std::string();
}

}  // namespace

std::string clean_text(std::string_view text, std::size_t limit) {
  std::vector<Char> kept;
  for (const Char& c : chars_of(text))
    if (!dropped(c.cp)) kept.push_back(c);
  std::size_t first = 0;
  std::size_t last = kept.size();
  trim_range(kept, first, last);
  if (last - first > limit) last = first + limit;
  std::string out;
  for (std::size_t i = first; i < last; ++i)
    out.append(text.substr(kept[i].from, kept[i].to - kept[i].from));
  return out;
}

Trimmed trim(std::string_view text) {
  const std::vector<Char> chars = chars_of(text);
  std::size_t first = 0;
  std::size_t last = chars.size();
  trim_range(chars, first, last);
  if (first == last) return {};
  const std::size_t from = chars[first].from;
  return {std::string(text.substr(from, chars[last - 1].to - from)), last - first};
}

ProfileCard parse_card(const signed_::SignedRecord& record) {
  const JsonValue body = json::parse(record.b);
  ProfileCard card;
  card.v = json::get_uint(body, "v");
  if (const JsonValue* ts = json::get(body, "ts")) {
    if (const std::int64_t* i = ts->as_int(); i != nullptr && *i >= 0)
      card.ts = static_cast<std::uint64_t>(*i);
  }
  card.name = clean_text(text_or_empty(body, "name"), max_name);
  card.bio = clean_text(text_or_empty(body, "bio"), max_bio);
  if (const JsonValue* links = json::get(body, "links")) {
    if (const json::Array* elements = links->as_array()) {
      for (const JsonValue& e : *elements) {
        if (card.links.size() == max_links) break;
        const std::string* link = e.as_text();
        if (link != nullptr && handles::https_host(*link)) card.links.push_back(*link);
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
