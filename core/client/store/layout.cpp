/*
 * Gives the files of a profile's parts folder their names and turns their contents to JSON text
 * and back; opening and saving them is left to the callers. A name joins a prefix, for a chat's
 * part a piece of its key's hash, and a file number, and `is_part_name` recognises what the naming
 * functions build. The writers assemble JSON by hand from pieces already serialised, while the
 * readers parse it and throw `Error` when the structure is wrong. File number 0 stands for "no
 * file" throughout.
 */
#include "core/client/store/layout.h"

#include <algorithm>

#include "core/client/sync/chats_file.h"
#include "core/json/json.h"

namespace corvane::client::store {

namespace {

using json::JsonValue;

// These prefixes are part of the names on disk: change one and `is_part_name` no longer knows the
// files saved under the old one.
constexpr std::string_view kind_prefix(PartKind kind) {
  switch (kind) {
    case PartKind::head:
      return "head";
    case PartKind::messages:
      return "msgs";
    case PartKind::lines:
      return "lines";
    case PartKind::picture:
      return "pic";
  }
  return "head";
}

// One word serves three uses: "mls" gives the numbered file "mls-3.json", the member name "mls"
// and the older layout's "mls.json".
constexpr std::string_view whole_prefix(WholeFile which) {
  switch (which) {
    case WholeFile::mls:
      return "mls";
    case WholeFile::chains:
      return "chains";
    case WholeFile::profiles:
      return "profiles";
  }
  return "mls";
}

// Hex digits of the key's SHA-256 kept in a name: 16 digits are its first 8 bytes.
constexpr std::size_t key_hex = 16;

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_digits(std::string_view text) {
  // At most 16 digits, so an accepted number always fits in 64 bits.
  return !text.empty() && text.size() <= 16 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void write_numbers(std::span<const std::uint64_t> numbers, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) out += ',';
    json::write_uint(numbers[i], out);
  }
  out += ']';
}

// Pastes each text as it stands, without quoting or escaping, so each must already be valid JSON:
// the word hi has to arrive with its quotes on.
void write_texts(std::span<const std::string> texts, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    out += texts[i];
  }
  out += ']';
}

std::uint64_t file_number(const JsonValue& value) {
  const std::optional<std::uint64_t> n = as_file_number(value);
  if (!n) throw Error::literal("a part names a file number it can't have");
  return *n;
}

// A missing list means no segments, since `write_head` leaves empty lists out. One bad number
// fails the whole list, because skipping it would silently drop that segment's content.
std::vector<std::uint64_t> file_numbers(const JsonValue* value) {
  std::vector<std::uint64_t> out;
  if (value == nullptr) return out;
  const json::Array* items = value->as_array();
  if (items == nullptr) throw Error::literal("a part's list of segments isn't an array");
  out.reserve(items->size());
  for (const JsonValue& item : *items) out.push_back(file_number(item));
  return out;
}

// The reference points into `value`, so callers keep the parsed document in a named local while
// they loop over it.
const json::Array& array_of(const JsonValue& value) {
  const json::Array* items = value.as_array();
  if (items == nullptr) throw Error::literal("a segment isn't an array");
  return *items;
}

}  // namespace

// Refuses 0 along with negatives, as 0 means "no file" in the saved records. The sign is checked
// before the cast to unsigned.
std::optional<std::uint64_t> as_file_number(const JsonValue& value) {
  const std::int64_t* n = value.as_int();
  if (n == nullptr || *n <= 0 || static_cast<std::uint64_t>(*n) > max_file_number)
    return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

std::vector<std::string> files_of_key(const std::string& key, const SavedKey& saved) {
  std::vector<std::string> names;
  if (saved.head != 0) names.push_back(part_name(PartKind::head, key, saved.head));
  for (const SavedSegment& s : saved.messages)
    names.push_back(part_name(PartKind::messages, key, s.file));
  for (const SavedSegment& s : saved.lines)
    names.push_back(part_name(PartKind::lines, key, s.file));
  if (saved.picture != 0) names.push_back(part_name(PartKind::picture, key, saved.picture));
  return names;
}

std::vector<std::string> named_files(const SavedParts& saved) {
  std::vector<std::string> names;
  for (const auto& [key, kept] : saved.keys)
    for (std::string& name : files_of_key(key, kept)) names.push_back(std::move(name));
  for (WholeFile which : whole_files)
    if (const std::uint64_t n = saved.of(which).file; n != 0)
      names.push_back(whole_file_name(which, n));
  return names;
}

std::string whole_file_name(WholeFile which, std::uint64_t file) {
  std::string name(whole_prefix(which));
  name += '-';
  name += std::to_string(file);
  name += ".json";
  return name;
}

std::string_view whole_member(WholeFile which) { return whole_prefix(which); }

std::string older_whole_file(WholeFile which) { return std::string(whole_prefix(which)) + ".json"; }

// Hashing gives any key a fixed-length name free of path characters. Key "abc", whose SHA-256
// starts ba7816bf8f01cfea, gives "head-ba7816bf8f01cfea-7.json" for its head in file 7.
std::string part_name(PartKind kind, std::string_view key, std::uint64_t file) {
  const crypto::Digest32 digest = crypto::sha256(key);
  static constexpr char hex[] = "0123456789abcdef";
  std::string name(kind_prefix(kind));
  name += '-';
  for (std::size_t i = 0; i < key_hex / 2; ++i) {
    name += hex[digest[i] >> 4];
    name += hex[digest[i] & 0xf];
  }
  name += '-';
  name += std::to_string(file);
  name += ".json";
  return name;
}

// Accepts ".tmp" as well as ".json", so `import_profile` also clears such names from its target;
// callers that want only ".json" check that themselves. An older "mls.json" is no part name, as it
// has no dash and number.
bool is_part_name(std::string_view name) {
  std::string_view rest = name;
  if (rest.ends_with(".json"))
    rest.remove_suffix(5);
  else if (rest.ends_with(".tmp"))
    rest.remove_suffix(4);
  else
    return false;
  for (PartKind kind : {PartKind::head, PartKind::messages, PartKind::lines, PartKind::picture}) {
    const std::string_view prefix = kind_prefix(kind);
    if (!rest.starts_with(prefix) || rest.size() <= prefix.size() || rest[prefix.size()] != '-')
      continue;
    const std::string_view tail = rest.substr(prefix.size() + 1);
    // The shortest tail is 16 hex digits, a dash and one digit, 18 characters. A failure here is
    // final, since no other prefix could match the same name.
    if (tail.size() < key_hex + 2 || tail[key_hex] != '-') return false;
    return is_lower_hex(tail.substr(0, key_hex)) && is_digits(tail.substr(key_hex + 1));
  }
  for (WholeFile which : whole_files) {
    const std::string_view prefix = whole_prefix(which);
    if (rest.starts_with(prefix) && rest.size() > prefix.size() && rest[prefix.size()] == '-')
      return is_digits(rest.substr(prefix.size() + 1));
  }
  return false;
}

std::string write_head(const HeadParts& head) {
  // Members in canonical order: chat, lines, lsegs, msegs, picture.
  std::string out = "{";
  bool first = true;
  // Writes the comma, name and colon, then hands back `out` so that the value is appended right
  // behind them.
  const auto member = [&](std::string_view name) -> std::string& {
    if (!first) out += ',';
    first = false;
    json::write_string(name, out);
    out += ':';
    return out;
  };
  if (head.chat) sync::write_chat_record(*head.chat, head.messages, member("chat"));
  // An empty but present list is still written as "lines":[], and `read_head` keeps it apart from
  // a missing one.
  if (head.lines) {
    write_texts(*head.lines, member("lines"));
    if (!head.line_segments.empty()) write_numbers(head.line_segments, member("lsegs"));
  }
  // Segments and picture go out only beside a chat, since `read_head` looks for them only when
  // "chat" is there.
  if (head.chat && !head.message_segments.empty())
    write_numbers(head.message_segments, member("msegs"));
  if (head.chat && head.picture != 0) json::write_uint(head.picture, member("picture"));
  out += '}';
  return out;
}

ReadHead read_head(std::string_view text) {
  const JsonValue doc = json::parse(text);
  if (doc.as_object() == nullptr) throw Error::literal("a chat's head isn't an object");
  ReadHead head;
  if (const JsonValue* chat = json::get(doc, "chat")) {
    head.chat = sync::read_chat_record(*chat);
    // A negative "seen" is ignored, as the cast would turn -1 into the largest 64-bit number.
    if (const JsonValue* seen = json::get(*chat, "seen");
        seen && seen->as_int() && *seen->as_int() >= 0)
      head.seen = static_cast<std::uint64_t>(*seen->as_int());
    head.message_segments = file_numbers(json::get(doc, "msegs"));
    if (const JsonValue* picture = json::get(doc, "picture")) head.picture = file_number(*picture);
  }
  if (const JsonValue* lines = json::get(doc, "lines")) {
    std::vector<std::string> out;
    // A line that isn't text is skipped, whereas a bad file number throws.
    for (const JsonValue& line : array_of(*lines))
      if (const std::string* t = line.as_text()) out.push_back(*t);
    head.lines = std::move(out);
    head.line_segments = file_numbers(json::get(doc, "lsegs"));
  }
  return head;
}

std::string write_segment(std::span<const std::string> item_texts) {
  // Two for the brackets, and one comma per text: lengths 3 and 4 reserve 11 for the 10 characters
  // written.
  std::size_t size = 2;
  for (const std::string& t : item_texts) size += t.size() + 1;
  std::string out;
  out.reserve(size);
  write_texts(item_texts, out);
  return out;
}

std::vector<Message> read_message_segment(std::string_view text) {
  std::vector<Message> out;
  const JsonValue doc = json::parse(text);
  for (const JsonValue& item : array_of(doc))
    if (std::optional<Message> m = sync::read_message_record(item)) out.push_back(std::move(*m));
  return out;
}

// Gives decoded strings, while `write_segment` takes JSON texts, so lines read here must be
// serialised again before they are written back.
std::vector<std::string> read_line_segment(std::string_view text) {
  std::vector<std::string> out;
  const JsonValue doc = json::parse(text);
  for (const JsonValue& item : array_of(doc))
    if (const std::string* t = item.as_text()) out.push_back(*t);
  return out;
}

std::string write_picture(const GroupPicture& picture) {
  std::string out = "{\"data\":";
  json::write_bytes(picture.data, out);
  out += ",\"mime\":";
  json::write_string(picture.mime, out);
  out += '}';
  return out;
}

GroupPicture read_picture(std::string_view text) {
  const JsonValue doc = json::parse(text);
  const JsonValue* mime = json::get(doc, "mime");
  const JsonValue* data = json::get(doc, "data");
  std::optional<Bytes> bytes = data ? json::as_bytes(*data) : std::nullopt;
  if (!mime || !mime->as_text() || !bytes) throw Error::literal("a group picture file isn't one");
  return GroupPicture{*mime->as_text(), std::move(*bytes)};
}

// The first digest is always 32 bytes, so where the data ends and the type begins is never
// ambiguous, and the same bytes under another type give another digest.
crypto::Digest32 picture_digest(const GroupPicture& picture) {
  // The digest of the bytes, then of it with the type: the picture itself is never copied.
  const crypto::Digest32 data = crypto::sha256(picture.data);
  std::string typed(data.begin(), data.end());
  typed += picture.mime;
  return crypto::sha256(typed);
}

}  // namespace corvane::client::store
