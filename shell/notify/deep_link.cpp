// The launch link "corvane://notification[/][?query]" of a second start, read like a click.
#include <string_view>

#include "shell/notify/notify.h"

namespace corvane::shell::notify {
namespace {

constexpr std::string_view kPrefix = "corvane://notification";

// The -1 lets `decode` tell a bad digit from the value 0.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07;
    } else {
      return false;
    }
    // Compares the bytes left, so a sequence cut off at the end is refused before `s[i + k]` could
    // read past it.
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 =
      // 0xE9.
      cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by sequence length, the smallest code point that needs that many bytes. C0 80
    // decodes to 0, below the 0x80 for length 2, so it is refused as overlong.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Percent-decodes a query value; "+" stays "+". None for a bad escape or invalid UTF-8.
std::optional<std::string> decode(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    // An escape needs three characters counting the "%", so a value ending in "%4" is refused
    // here, before the two digits are read.
    if (v.size() - i < 3) return std::nullopt;
    int hi = hex_digit(v[i + 1]), lo = hex_digit(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own step passes the "%".
    i += 2;
  }
  // Checked only after decoding, because one character may be spread over several escapes, as in
  // "%C3%A9".
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

// The target of one argument, or none when it isn't a well-formed notification link.
std::optional<NotifyTarget> read_link(std::string_view arg) {
  if (!arg.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = arg.substr(kPrefix.size());
  if (rest.starts_with('/')) rest.remove_prefix(1);
  std::string_view query;
  if (!rest.empty()) {
    if (rest.front() != '?') return std::nullopt;
    query = rest.substr(1);
  }
  NotifyTarget target;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces, as in "a=1&&b=2" or after a trailing "&", are skipped.
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    std::optional<std::string> value = decode(raw);
    // Values are decoded before the key is looked at, so a bad escape under an unknown key also
    // rejects the whole link.
    if (!value) return std::nullopt;
    // Keys are compared as written, without decoding. A repeated key takes its last value, and
    // "chat" without "=" gives an empty text, not an absent one.
    if (key == "chat") {
      target.chat = std::move(value);
    } else if (key == "account") {
      target.account = std::move(value);
    }
  }
  return target;
}

}  // namespace

bool parse_deep_link(lib::Host& host, const std::vector<std::string>& arguments) {
  // A malformed link doesn't end the search; a later well-formed one still counts.
  for (const std::string& arg : arguments) {
    if (auto target = read_link(arg)) {
      on_click(host, std::move(*target));
      return true;
    }
  }
  return false;
}

}  // namespace corvane::shell::notify
