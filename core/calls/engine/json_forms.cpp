/*
 * Turns session descriptions and ICE candidates into JSON text and back, and finds the ICE user
 * fragment in an SDP. The writers append to a single string, which fixes the member order, and
 * pass variable text through `json::write_string`. The parsers check for an object first, then
 * read member by member and throw at the first one that doesn't fit, so a caller gets a complete
 * struct or an exception. Nothing is kept between calls.
 */
#include "core/calls/engine/json_forms.h"

#include <cstdint>
#include <limits>

#include "core/error.h"
#include "core/json/json.h"

namespace corvane::calls::engine {

namespace {

const json::JsonValue& object_of(const json::JsonValue& value, const char* what) {
  if (!value.as_object()) throw Error::literal(std::string(what) + " isn't a JSON object");
  return value;
}

// A member that may be absent or null; present with another type is refused.
std::optional<std::string> optional_text(const json::JsonValue& value, std::string_view key) {
  // Absent and null both become nullopt, so what `text_or_null` writes for a missing value reads
  // back as missing; an empty string stays a present value.
  const json::JsonValue* member = json::get(value, key);
  if (!member || member->is_null()) return std::nullopt;
  if (const std::string* text = member->as_text()) return *text;
  throw Error::literal("\"" + std::string(key) + "\" isn't text");
}

void text_or_null(const std::optional<std::string>& text, std::string& out) {
  if (text) {
    json::write_string(*text, out);
  } else {
    out += "null";
  }
}

}  // namespace

std::string description_json(const ::rtc::DescriptionInit& description) {
  std::string out = "{\"type\":";
  // Any type but offer is written as "answer", so callers must pass one of these two.
  json::write_string(description.type == ::rtc::SdpType::offer ? "offer" : "answer", out);
  out += ",\"sdp\":";
  json::write_string(description.sdp, out);
  out += '}';
  return out;
}

::rtc::DescriptionInit parse_description(std::string_view json_text) {
  const json::JsonValue value = json::parse(json_text);
  object_of(value, "a session description");
  const std::string type = json::get_text(value, "type");
  ::rtc::DescriptionInit description;
  if (type == "offer") {
    description.type = ::rtc::SdpType::offer;
  } else if (type == "answer") {
    description.type = ::rtc::SdpType::answer;
  } else {
    throw Error::literal("a session description of type \"" + type + "\" isn't used in calls");
  }
  description.sdp = json::get_text(value, "sdp");
  return description;
}

std::string candidate_json(const ::rtc::CandidateInit& candidate) {
  std::string out = "{\"candidate\":";
  json::write_string(candidate.candidate, out);
  out += ",\"sdpMid\":";
  text_or_null(candidate.sdp_mid, out);
  out += ",\"sdpMLineIndex\":";
  if (candidate.sdp_mline_index) {
    json::write_uint(*candidate.sdp_mline_index, out);
  } else {
    out += "null";
  }
  out += ",\"usernameFragment\":";
  text_or_null(candidate.username_fragment, out);
  // Left out when absent, where the members above are written as null; `parse_candidate` takes
  // both forms.
  if (candidate.url) {
    out += ",\"url\":";
    json::write_string(*candidate.url, out);
  }
  out += '}';
  return out;
}

::rtc::CandidateInit parse_candidate(std::string_view json_text) {
  const json::JsonValue value = json::parse(json_text);
  object_of(value, "an ICE candidate");
  ::rtc::CandidateInit candidate;
  candidate.candidate = json::get_text(value, "candidate");
  candidate.sdp_mid = optional_text(value, "sdpMid");
  if (const json::JsonValue* index = json::get(value, "sdpMLineIndex");
      index && !index->is_null()) {
    const std::int64_t* n = index->as_int();
    // The range is checked on the 64-bit value, before the cast: 65535 passes, while 65536 would
    // wrap to 0 and name the first media line.
    if (!n || *n < 0 || *n > std::numeric_limits<std::uint16_t>::max()) {
      throw Error::literal("\"sdpMLineIndex\" isn't a media line index");
    }
    candidate.sdp_mline_index = static_cast<std::uint16_t>(*n);
  }
  candidate.username_fragment = optional_text(value, "usernameFragment");
  candidate.url = optional_text(value, "url");
  return candidate;
}

std::optional<std::string> ice_ufrag(std::string_view sdp) {
  constexpr std::string_view prefix = "a=ice-ufrag:";
  std::size_t at = 0;
  while (at < sdp.size()) {
    std::size_t end = sdp.find('\n', at);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // `substr` clamps to the line's length, so a line shorter than the prefix just doesn't match.
    if (line.substr(0, prefix.size()) == prefix) {
      std::string_view value = line.substr(prefix.size());
      constexpr std::string_view blanks = " \t\r\n\v\f";
      const std::size_t first = value.find_first_not_of(blanks);
      // A blank value gives an empty string, which keeps it apart from an SDP without the line
      // (nullopt).
      if (first == std::string_view::npos) return std::string();
      // For " ab1 " the first non-blank is at 1 and the last at 3, so 3 characters are kept.
      value = value.substr(first, value.find_last_not_of(blanks) - first + 1);
      return std::string(value);
    }
    // After a last line without a newline this is one past the size, and the loop condition stops
    // before `substr` could throw.
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace corvane::calls::engine
