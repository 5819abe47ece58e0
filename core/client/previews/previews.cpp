/*
 * Builds link previews from web pages and turns them into JSON, both for messages and for display.
 * Fetching goes through one redirect-following request routine, makes the bytes well-formed UTF-8,
 * reads titles, description and picture address out of the HTML, then fetches the picture as an
 * optional extra. The HTML reader works on the page and a lowered copy side by side, searching the
 * copy and cutting values from the page at the same offsets. Text is cleaned and shortened when
 * the JSON is written and again when a message's previews are listed, where previews whose link
 * isn't in the message are skipped.
 */
#include "core/client/previews/previews.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <utility>

#include "core/api/api.h"
#include "core/client/media/media.h"
#include "core/unicode.h"

namespace corvane::client::previews {

namespace {

using json::JsonValue;

constexpr std::string_view https = "https://";
constexpr std::string_view page_accept = "text/html,application/xhtml+xml";
constexpr std::string_view picture_accept = "image/png,image/jpeg,image/webp,image/gif";
constexpr std::array<std::string_view, 4> picture_types = {"image/png", "image/jpeg", "image/webp",
                                                           "image/gif"};
constexpr char32_t replacement = 0xFFFD;
constexpr char32_t ellipsis = 0x2026;
// From "&" to ";" inclusive.
constexpr std::size_t max_reference = 12;

// ---- UTF-8 ---------------------------------------------------------------------------------

void append_utf8(std::string& out, char32_t c) {
  // Does no checking of its own, so callers must pass a Unicode scalar value: a surrogate would
  // come out as ill-formed UTF-8. U+2026 takes the three-byte branch and becomes E2 80 A6.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The bytes as UTF-8 with every ill-formed sequence, a character cut off at the end included,
// replaced by one U+FFFD: a lead byte with the continuation bytes that still fit it counts as
// one sequence, and reading resumes at the first byte that doesn't fit.
std::string lossy_utf8(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const std::uint8_t lead = in[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // How many continuation bytes follow, and the range the first of them must lie in (the
    // ranges that keep out overlong forms, surrogates and code points above U+10FFFF).
    std::size_t need = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // A stray continuation byte, C0, C1 and F5 upwards match no branch here. `need` then stays 0
    // and the byte is replaced on its own.
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead == 0xE0) {
      need = 2;
      low = 0xA0;
    } else if (lead == 0xED) {
      need = 2;
      high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      need = 2;
    } else if (lead == 0xF0) {
      need = 3;
      low = 0x90;
    } else if (lead == 0xF4) {
      need = 3;
      high = 0x8F;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      need = 3;
    }
    std::size_t end = i + 1;
    std::size_t got = 0;
    while (need > 0 && got < need && end < in.size()) {
      const std::uint8_t c = in[end];
      // Just the first continuation byte has the narrowed range; later ones may be anything from
      // 80 to BF. For E2 82 41 the loop takes 82 and stops at 41, so E2 82 becomes one U+FFFD and
      // "A" is read next.
      if (c < (got == 0 ? low : 0x80) || c > (got == 0 ? high : 0xBF)) break;
      ++end;
      ++got;
    }
    if (need > 0 && got == need) {
      out.append(reinterpret_cast<const char*>(in.data() + i), end - i);
    } else {
      append_utf8(out, replacement);
    }
    // `end` is at least `i + 1`, so the loop moves on even when no continuation byte fitted.
    i = end;
  }
  return out;
}

std::string lossy_utf8(std::string_view text) {
  return lossy_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The code points of well-formed UTF-8.
std::u32string code_points(std::string_view valid) {
  std::u32string out;
  std::size_t i = 0;
  while (i < valid.size()) {
    const auto lead = static_cast<std::uint8_t>(valid[i]);
    // The length comes from the lead byte alone and the bytes after it are read without a bounds
    // check, so ill-formed input could read past the end. `clean_text` runs `lossy_utf8` first for
    // this reason. E2 80 A6 gives 2, then 0x80, then 0x2026.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1   ? lead
                 : length == 2 ? lead & 0x1F
                 : length == 3 ? lead & 0x0F
                               : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k) {
      c = (c << 6) | (static_cast<std::uint8_t>(valid[i + k]) & 0x3F);
    }
    out.push_back(c);
    i += length;
  }
  return out;
}

// ---- Text ----------------------------------------------------------------------------------

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return ascii_lower(c); });
  return out;
}

std::string trimmed(std::string_view text) { return std::string(unicode::trim_white_space(text)); }

bool blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

// Characters that could hide text, reorder it or break a line of the interface.
bool dropped(char32_t c) {
  // Besides control characters these are the left-to-right and right-to-left marks, the embeddings
  // and overrides (202A to 202E) and the isolates (2066 to 2069).
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The code of a numeric reference's text after "&#", when it is a Unicode scalar value.
std::optional<char32_t> numeric_reference(std::string_view number) {
  unsigned base = 10;
  if (!number.empty() && (number.front() == 'x' || number.front() == 'X')) {
    base = 16;
    number.remove_prefix(1);
  }
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t code = 0;
  for (char c : number) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    code = code * base + digit;
    // Checked after every digit: `code` is below 2^32 before each multiplication, so the 64-bit
    // value can't wrap round into a valid code however many digits follow.
    if (code > 0xFFFF'FFFFu) return std::nullopt;
  }
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(code);
}

// Takes the text between "&" and ";", case-sensitively, and answers nothing for an unknown name so
// that `decode_entities` leaves the source text alone. "#x41" goes through `numeric_reference` as
// "x41" and comes back as "A".
std::optional<std::string> reference(std::string_view name) {
  if (name == "amp") return "&";
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (name == "nbsp") return " ";
  if (name.starts_with('#')) {
    if (const auto code = numeric_reference(name.substr(1))) {
      std::string out;
      append_utf8(out, *code);
      return out;
    }
  }
  return std::nullopt;
}

// ---- The page ------------------------------------------------------------------------------

struct MetaRecord {
  // The value of the tag's name or property attribute with ASCII letters lowered, so that it
  // compares equal to the lower-case keys `parse_html` asks for.
  std::string key;
  std::string content;
};

bool tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// One meta tag's attribute text; `lower` is the same text with ASCII letters lowered, so the
// names come from it and the values from `text`.
std::optional<MetaRecord> read_meta(std::string_view text, std::string_view lower) {
  // The first name or property attribute and the first content attribute count; later ones are
  // ignored. Both views must have the same length, because offsets found in `text` are used to cut
  // names from `lower`.
  std::optional<std::string> key;
  std::optional<std::string_view> content;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Separators, and a stray "=" with no name before it.
    if (tag_space(text[i]) || text[i] == '/' || text[i] == '=') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < n && !tag_space(text[i]) && text[i] != '/' && text[i] != '=') ++i;
    const std::string_view name = lower.substr(start, i - start);
    std::size_t j = i;
    while (j < n && tag_space(text[j])) ++j;
    std::string_view value;
    if (j < n && text[j] == '=') {
      ++j;
      while (j < n && tag_space(text[j])) ++j;
      if (j < n && (text[j] == '"' || text[j] == '\'')) {
        const std::size_t open = j + 1;
        // With no closing quote `find` gives npos, and the minimum turns that into the end of the
        // tag, so the value is whatever is left.
        const std::size_t close = std::min(text.find(text[j], open), n);
        value = text.substr(open, close - open);
        i = close < n ? close + 1 : n;
      } else {
        // An unquoted value ends at white space alone. "/" and "=" belong to it, which keeps an
        // address with a path and a query in one piece.
        const std::size_t open = j;
        while (j < n && !tag_space(text[j])) ++j;
        value = text.substr(open, j - open);
        i = j;
      }
    } else {
      i = j;  // a name on its own has an empty value
    }
    if (!key && (name == "name" || name == "property")) key = ascii_lower(value);
    if (!content && name == "content") content = value;
  }
  // A tag without both parts, such as one that just declares a charset, gives no record. An empty
  // content still does, and `first_content` passes over it.
  if (!key || !content) return std::nullopt;
  return MetaRecord{*key, decode_entities(*content)};
}

std::vector<MetaRecord> meta_records(std::string_view page, std::string_view lower) {
  std::vector<MetaRecord> records;
  constexpr std::string_view open_tag = "<meta";
  std::size_t from = 0;
  while (true) {
    const std::size_t open = lower.find(open_tag, from);
    if (open == std::string_view::npos) break;
    const std::size_t start = open + open_tag.size();
    const std::size_t close = lower.find('>', start);
    // A tag that is never closed, as when the page was cut in the middle of it, ends the search;
    // the records found before it are kept.
    if (close == std::string_view::npos) break;
    if (auto record =
            read_meta(page.substr(start, close - start), lower.substr(start, close - start))) {
      records.push_back(std::move(*record));
    }
    from = close + 1;
  }
  return records;
}

// The content of the first record, in key order and then document order, that says something.
std::optional<std::string> first_content(const std::vector<MetaRecord>& records,
                                         std::initializer_list<std::string_view> keys) {
  // Keys are the outer loop, so an "og:title" far down the page beats a "twitter:title" near the
  // top, and a blank one falls through to the next candidate.
  for (std::string_view key : keys) {
    for (const MetaRecord& record : records) {
      if (record.key == key && !blank(record.content)) return record.content;
    }
  }
  return std::nullopt;
}

// Finds the tags in `lower` and cuts the text from `page`, which keeps its capitals. In "<title>A
// &amp; B</title>" the ">" is at 6 and the end tag at 16, so nine characters from 7 are decoded to
// "A & B". A missing end tag gives nothing.
std::optional<std::string> title_element(std::string_view page, std::string_view lower) {
  const std::size_t open = lower.find("<title");
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = lower.find('>', open);
  if (close == std::string_view::npos) return std::nullopt;
  const std::size_t end = lower.find("</title", close + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return decode_entities(page.substr(close + 1, end - close - 1));
}

// The picture's address as the page wrote it, made absolute against the page's URL.
std::optional<std::string> picture_url(std::string_view u, std::string_view page_url) {
  const std::size_t path = page_url.find('/', https.size());
  const std::string_view origin = page_url.substr(0, path);
  if (u.starts_with(https)) return std::string(u);
  // An address without a scheme takes https. This test must come before the next one, since "//"
  // also starts with "/" and would be glued to the page's host.
  if (u.starts_with("//")) return std::string(https) + std::string(u.substr(2));
  if (u.starts_with('/')) return std::string(origin) + std::string(u);
  // https was accepted above, so an absolute address with another scheme ends here and the preview
  // has no picture.
  if (u.find("://") != std::string_view::npos) return std::nullopt;
  if (u.empty() || u.starts_with("data:")) return std::nullopt;
  const std::size_t last = page_url.rfind('/');
  // A relative address replaces what follows the page's last slash: on a page at /x/y.html,
  // "p.png" becomes /x/p.png. A page without a path uses its origin, which gets its missing slash
  // below.
  std::string base(path != std::string_view::npos && last != std::string_view::npos && last >= path
                       ? page_url.substr(0, last + 1)
                       : origin);
  if (!base.ends_with('/')) base.push_back('/');
  return base + std::string(u);
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A missing member and one that isn't text both read as empty, so `preview_items` needs no checks
// of its own for them.
std::string text_member(const JsonValue& value, std::string_view key) {
  const JsonValue* member = json::get(value, key);
  const std::string* text = member ? member->as_text() : nullptr;
  return text ? *text : std::string();
}

}  // namespace

// ---- Fetching ------------------------------------------------------------------------------

Error fetch_error(std::string_view failure) {
  return Error::composed(fill("couldn't fetch the link: {}", {failure}));
}

// Follows redirects itself and returns the first other answer with a status below 400; failures
// are thrown. The body may be longer than `limit`, so the caller must compare sizes:
// `fetch_preview` cuts a page and drops a picture.
HttpBody http_get(const HttpClient& client, const std::string& url, std::string_view accept,
                  std::size_t limit) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  // One budget for the whole request, however many hops it takes.
  const steady_clock::time_point deadline = steady_clock::now() + client.timeout;
  std::string current = url;
  for (std::size_t redirects = 0;; ++redirects) {
    api::PublicFetch fetch;
    fetch.user_agent = client.user_agent;
    fetch.headers = {{"Accept", std::string(accept)}};
    fetch.max_bytes = limit + 1;  // one more than allowed tells a body that is too long
    // Each hop gets what is left of the budget: if the first took 4 of 10 seconds, the next has 6.
    // Rounding to whole milliseconds makes less than one millisecond count as run out.
    fetch.timeout = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (fetch.timeout <= milliseconds(0)) throw fetch_error("the time limit ran out");

    api::PublicResponse response;
    try {
      response = api::public_get(current, fetch);
    } catch (const Error& e) {
      throw fetch_error(e.message());
    }
    if (is_redirect(response.status)) {
      // A redirect status without a Location header isn't followed; it is below 400, so it is
      // treated as an ordinary answer.
      if (const auto location = response.header("Location")) {
        // `redirects` counts the hops already followed. With a maximum of 3, three are followed
        // and the fourth throws.
        if (redirects == client.max_redirects) {
          throw fetch_error(fill("more than {} redirects", {std::to_string(client.max_redirects)}));
        }
        // Each hop is a new request through the address filter, so a redirect can't lead a
        // fetch onto this machine or the local network either.
        const auto next = api::resolve_url(current, *location);
        if (!next || !next->starts_with(https)) {
          throw fetch_error("a redirect to a link that isn't https");
        }
        current = *next;
        continue;
      }
    }
    if (response.status >= 400) {
      throw fetch_error(fill("the server answered {}", {std::to_string(response.status)}));
    }
    // Looked at after the redirect and status checks, so a body that broke off doesn't hide an
    // error status or stop a redirect from being followed.
    if (response.read_error) throw Error::composed(*response.read_error);

    const std::optional<std::string> type = response.header("Content-Type");
    // Parameters after ";" are cut off: "text/html; charset=utf-8" becomes "text/html". A missing
    // header counts as plain text, which `fetch_preview` accepts neither as a page nor as a
    // picture.
    std::string media_type = type ? type->substr(0, type->find(';')) : "text/plain";
    return HttpBody{ascii_lower(media_type), std::move(response.body)};
  }
}

LinkPreview fetch_preview(const std::string& url) {
  if (url.size() < https.size() || !url.starts_with(https)) {
    throw Error::literal("only https links get previews");
  }
  const HttpClient client;
  const HttpBody page = http_get(client, url, page_accept, max_page_bytes);
  if (page.media_type != "text/html" && page.media_type != "application/xhtml+xml") {
    throw Error::literal("the link isn't a web page");
  }
  // A longer page is cut, not refused; a character cut in two becomes U+FFFD.
  const std::size_t length = std::min(page.body.size(), max_page_bytes);
  const std::string text = lossy_utf8(std::span(page.body.data(), length));
  PageReading reading = parse_html(text, url);
  // A description alone is enough for a preview; it fails when both are empty.
  if (reading.title.empty() && reading.desc.empty()) {
    throw Error::literal("the page has no title");
  }

  // Keeps the link as it was asked for, not the address redirects led to, because
  // `is_https_preview` later looks for this exact text in the message body.
  LinkPreview preview{url, std::move(reading.title), std::move(reading.desc), std::nullopt};
  if (reading.picture) {
    // The picture is a nicety: whatever goes wrong with it, the preview goes without.
    try {
      HttpBody picture = http_get(client, *reading.picture, picture_accept, max_picture_bytes);
      const bool known_type =
          std::ranges::find(picture_types, picture.media_type) != picture_types.end();
      // Unlike a page, a picture over the limit is dropped, since part of an image file is of no
      // use. The one extra byte `http_get` asks for is what makes the excess visible here.
      if (known_type && !picture.body.empty() && picture.body.size() <= max_picture_bytes) {
        preview.image = PreviewPicture{std::move(picture.media_type), std::move(picture.body)};
      }
    } catch (const Error&) {
    }
  }
  return preview;
}

// ---- Reading a page ------------------------------------------------------------------------

PageReading parse_html(std::string_view page, std::string_view page_url) {
  // Positions in the lowered copy are positions in the page: only ASCII letters change.
  const std::string lower = ascii_lower(page);
  const std::vector<MetaRecord> records = meta_records(page, lower);

  PageReading reading;
  std::optional<std::string> title = first_content(records, {"og:title", "twitter:title"});
  // The title element is the fallback for when no meta title says anything. It may itself be
  // blank, and trimming then leaves the title empty.
  if (!title) title = title_element(page, lower);
  if (title) reading.title = trimmed(*title);
  if (auto desc =
          first_content(records, {"og:description", "twitter:description", "description"})) {
    reading.desc = trimmed(*desc);
  }
  if (auto picture = first_content(
          records, {"og:image:secure_url", "og:image", "og:image:url", "twitter:image"})) {
    // Meta contents are decoded once already; pages that escape their URLs twice are common.
    reading.picture = picture_url(decode_entities(trimmed(*picture)), page_url);
  }
  return reading;
}

// Makes one pass and doesn't read its own output again: "&amp;lt;" becomes "&lt;", not "<". That
// is why `parse_html` calls it once more for picture addresses.
std::string decode_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out.push_back(text[i++]);
      continue;
    }
    // `semicolon` counts from the "&", and looking at no more than `max_reference` bytes keeps a
    // lone "&" from searching the whole rest of the text. In "&amp;" it is 4, so the name is the 3
    // bytes after the "&".
    const std::size_t semicolon = text.substr(i, max_reference).find(';');
    if (semicolon != std::string_view::npos) {
      if (auto replaced = reference(text.substr(i + 1, semicolon - 1))) {
        out += *replaced;
        i += semicolon + 1;
        continue;
      }
    }
    // Not a reference we know: the "&" stays and the rest is copied as text.
    out.push_back('&');
    ++i;
  }
  return out;
}

std::string clean_text(std::string_view text, std::size_t max) {
  const std::u32string chars = code_points(lossy_utf8(text));
  // White-space runs become one space, none at the ends; only then are characters dropped,
  // so a dropped character between two runs leaves both spaces.
  std::u32string joined;
  // Marks a run seen but not yet written. It is written when another character follows, so a run
  // at the end disappears, and one at the start isn't marked because `joined` is empty. "  a \n b
  // " becomes "a b".
  bool space = false;
  for (char32_t c : chars) {
    if (unicode::is_white_space(static_cast<std::int32_t>(c))) {
      space = !joined.empty();
      continue;
    }
    if (space) joined.push_back(U' ');
    space = false;
    joined.push_back(c);
  }
  std::u32string kept;
  std::ranges::copy_if(joined, std::back_inserter(kept), [](char32_t c) { return !dropped(c); });
  // `max` counts code points, not bytes, and includes the ellipsis: "abcdef" with a maximum of 5
  // becomes "abcd…". A maximum of 0 gives an empty text, and the check keeps `max - 1` from
  // wrapping.
  if (kept.size() > max) {
    kept.resize(max == 0 ? 0 : max - 1);
    if (max > 0) kept.push_back(ellipsis);
  }
  std::string out;
  for (char32_t c : kept) append_utf8(out, c);
  return out;
}

// ---- Preview objects -----------------------------------------------------------------------

JsonValue preview_json(std::string_view url, std::string_view title, std::string_view desc,
                       std::optional<JsonValue> image) {
  JsonValue preview = JsonValue::object();
  // Written uncleaned, because a changed URL would no longer match the message body in
  // `is_https_preview`.
  preview.set("url", url);
  // Judged before cleaning: a title of dropped characters alone is written, empty.
  if (!title.empty()) preview.set("title", clean_text(title, max_title));
  if (!desc.empty()) preview.set("desc", clean_text(desc, max_desc));
  if (image) preview.set("image", std::move(*image));
  return preview;
}

// Checks the shape and throws at the first misfit. Title, desc and image may be absent. Text
// lengths and the https rule aren't checked here; `preview_items` applies those when it lists the
// previews.
void parse_preview(const JsonValue& value) {
  if (!value.as_object()) throw Error::literal("a preview that isn't a map");
  json::get_text(value, "url");
  for (std::string_view field : {"title", "desc"}) {
    const JsonValue* member = json::get(value, field);
    if (member && !member->as_text()) {
      throw Error::composed(fill("a preview's {} isn't text", {field}));
    }
  }
  if (const JsonValue* image = json::get(value, "image")) media::parse_media_ref(*image);
}

// The URL must stand in the body exactly as written, so a preview can't be shown for a link the
// message doesn't contain. A URL that is missing or isn't text answers false.
bool is_https_preview(const JsonValue& preview, std::string_view body) {
  const JsonValue* url = json::get(preview, "url");
  const std::string* text = url ? url->as_text() : nullptr;
  return text && text->starts_with(https) && body.find(*text) != std::string_view::npos;
}

json::Array preview_items(const Message& message) {
  json::Array items;
  if (message.deleted) return items;
  for (std::size_t index = 0; index < message.previews.size(); ++index) {
    const JsonValue& preview = message.previews[index];
    if (!is_https_preview(preview, message.body)) continue;
    JsonValue item = JsonValue::object();
    // The position in the message's own list, not among the items returned: if preview 0 is
    // skipped, the first item has index 1.
    item.set("index", index);
    item.set("url", text_member(preview, "url"));
    // Cleaned at display too, so the length limit and the dropped characters hold for a preview
    // that `preview_json` didn't build.
    item.set("title", clean_text(text_member(preview, "title"), max_title));
    item.set("desc", clean_text(text_member(preview, "desc"), max_desc));
    // Tells just whether there is an image member; its reference isn't copied into the item.
    item.set("image", json::get(preview, "image") != nullptr);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace corvane::client::previews
