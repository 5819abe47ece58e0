// Link previews: the title, description and picture of a web page that a message links to.
//
// The sender's device fetches the page while the user writes (`fetch_preview`), and the
// preview travels inside the message as a small JSON object (`preview_json`) whose picture
// has been uploaded as media. Receivers never fetch the page: they check the object they were
// sent (`parse_preview`) and list it only while its link stands in the message text
// (`preview_items`). Everything shown goes through `clean_text`, so neither a page nor a
// sender can slip layout-changing or invisible characters into the interface.
//
// A fetch only reaches the public internet: the page, every redirect and the picture are
// fetched with `api::public_get`, which refuses to connect to loopback, private, link-local
// and other non-public addresses after name resolution, on every hop.
//
// Threads: `fetch_preview` touches no account state and may run on any thread, several at
// once; it blocks for up to two requests (the page, then its picture) of at most 10 seconds
// each. Everything else is a pure function of its arguments.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/records.h"
#include "core/error.h"
#include "core/json/json.h"

namespace corvane::client::previews {

inline constexpr std::size_t max_page_bytes = 524'288;
inline constexpr std::size_t max_picture_bytes = 1'000'000;
inline constexpr std::size_t max_title = 200;
inline constexpr std::size_t max_desc = 400;

struct PreviewPicture {
  std::string mime;  // "image/png", "image/jpeg", "image/webp" or "image/gif"
  Bytes data;        // 1 to `max_picture_bytes` bytes
  bool operator==(const PreviewPicture&) const = default;
};

// A fetched preview, held in memory until the command that asked for it has answered.
struct LinkPreview {
  std::string url;    // as given
  std::string title;  // trimmed, possibly empty
  std::string desc;   // trimmed, possibly empty
  std::optional<PreviewPicture> image;
  bool operator==(const LinkPreview&) const = default;
};

// Fetches an "https://" page and reads its preview. Fails with "only https links get
// previews", "couldn't fetch the link: {}" (no connection, TLS, redirects, a status of 400 or
// more, a refused address, the time limit before the answer), the read error of a body that
// broke off, "the link isn't a web page" and "the page has no title". A picture that can't be
// had is left out without an error.
LinkPreview fetch_preview(const std::string& url);

// The settings of the HTTP client of one fetch.
struct HttpClient {
  std::string user_agent = "Corvane link preview";
  std::size_t max_redirects = 4;
  // For each request, from connecting through its redirects to the end of the body.
  std::chrono::milliseconds timeout{10'000};
};

struct HttpBody {
  std::string media_type;  // "Content-Type" up to its first ";", ASCII lower case
  Bytes body;              // at most limit + 1 bytes
};

// GET with the Accept value, following redirects (each to an https URL) itself. A transport
// failure, too many redirects and a status of 400 or more give `fetch_error`; a body that
// broke off gives its read error.
HttpBody http_get(const HttpClient& client, const std::string& url, std::string_view accept,
                  std::size_t limit);

// "couldn't fetch the link: {}" with the failure's message.
Error fetch_error(std::string_view failure);

// What a page offers for its preview.
struct PageReading {
  std::string title;
  std::string desc;
  std::optional<std::string> picture;  // an "https://" URL
  bool operator==(const PageReading&) const = default;
};

// Reads the meta tags and the title element of a page fetched from `page_url` (an "https://"
// URL). Never fails: what can't be read gives nothing.
PageReading parse_html(std::string_view page, std::string_view page_url);

// Replaces the character references &amp; &lt; &gt; &quot; &apos; &nbsp; (as a plain space)
// and numeric ones of at most 12 bytes from "&" to ";"; any other "&" stays as it is.
std::string decode_entities(std::string_view text);

// White-space runs folded to single spaces with none at the ends, control characters and
// bidirectional marks and overrides dropped, and at most `max` characters, the last an
// ellipsis when the text was cut.
std::string clean_text(std::string_view text, std::size_t max);

// The preview object that goes into a message; `image` is the uploaded picture's media
// reference.
json::JsonValue preview_json(std::string_view url, std::string_view title, std::string_view desc,
                             std::optional<json::JsonValue> image);

// Checks a received preview object; the caller keeps the object as it came.
void parse_preview(const json::JsonValue& value);

// Whether the preview's "url" is an "https://" text that occurs in the message body.
bool is_https_preview(const json::JsonValue& preview, std::string_view body);

// The message's previews that may be shown, as {"index", "url", "title", "desc", "image"}
// objects; "index" counts every stored preview, also those left out. None for a deleted
// message.
json::Array preview_items(const Message& message);

}  // namespace corvane::client::previews
