// The strict parser: one pass with a cursor, recursion bounded by the nesting limit.
#include <cstring>
#include <unordered_set>

#include <utf8proc.h>

#include "core/json/json.h"

namespace corvane::json {
namespace {

constexpr int max_depth = 64;
// Objects up to this size are checked for repeated names by scanning; larger ones by hash.
constexpr std::size_t scan_limit = 16;

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Plain ASCII runs are the common case; take them eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p >= end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    utf8proc_int32_t cp;
    const utf8proc_ssize_t n = utf8proc_iterate(p, end - p, &cp);
    if (n <= 0) return false;
    p += n;
  }
  return true;
}

[[noreturn]] void at_byte(const char* templ, std::size_t offset) {
  throw Error::composed(fill(templ, {std::to_string(offset)}));
}

[[noreturn]] void expected(char c, std::size_t offset) {
  throw Error::composed(
      fill("json: expected {} at byte {}", {std::string_view(&c, 1), std::to_string(offset)}));
}

void append_utf8(std::string& out, std::uint32_t cp) {
  std::uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  JsonValue document() {
    skip_ws();
    JsonValue v = parse_value();
    skip_ws();
    if (p_ != end_) at_byte("json: trailing data at byte {}", offset());
    return v;
  }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  JsonValue parse_value() {
    if (++depth_ > max_depth) throw Error::literal("json: nested too deeply");
    JsonValue v = parse_kind();
    --depth_;
    return v;
  }

  JsonValue parse_kind() {
    if (p_ == end_) at_byte("json: unexpected input at byte {}", offset());
    switch (*p_) {
      case '"':
        return JsonValue(parse_string());
      case '[':
        return parse_array();
      case '{':
        return parse_object();
      case 't':
        return literal("true", JsonValue(true));
      case 'f':
        return literal("false", JsonValue(false));
      case 'n':
        return literal("null", JsonValue());
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parse_number();
        at_byte("json: unexpected input at byte {}", offset());
    }
  }

  JsonValue literal(std::string_view word, JsonValue v) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      at_byte("json: bad literal at byte {}", offset());
    p_ += word.size();
    return v;
  }

  JsonValue parse_number() {
    const std::size_t start = offset();
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') at_byte("json: bad number at byte {}", start);
    const char* digits = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E'))
      at_byte("json: numbers must be integers (byte {})", start);
    // Accumulate the magnitude unsigned so that the most negative 64-bit value is read
    // without overflow; a signed 64-bit integer is the widest kind this parser reads.
    const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    for (const char* d = digits; d < p_; ++d) {
      const unsigned digit = static_cast<unsigned>(*d - '0');
      if (magnitude > (limit - digit) / 10) throw Error::literal("json: number out of range");
      magnitude = magnitude * 10 + digit;
    }
    if (magnitude > static_cast<std::uint64_t>(max_int))
      throw Error::literal("json: integer outside \u00b1(2^53 \u2212 1)");
    const auto value = static_cast<std::int64_t>(magnitude);
    return JsonValue(negative ? -value : value);
  }

  std::string parse_string() {
    if (p_ == end_ || *p_ != '"') expected('"', offset());
    ++p_;
    std::string out;
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20)
        ++p_;
      out.append(run, p_);
      if (p_ == end_) throw Error::literal("json: unterminated string");
      if (*p_ == '"') {
        ++p_;
        return out;
      }
      if (*p_ != '\\') throw Error::literal("json: raw control character in a string");
      ++p_;
      if (p_ == end_) throw Error::literal("json: unterminated string");
      const char c = *p_++;
      switch (c) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          append_utf8(out, parse_u_escape_point());
          break;
        default:
          throw Error::literal("json: bad escape");
      }
    }
  }

  // Four hexadecimal digits after a backslash and u.
  std::uint32_t parse_u_escape() {
    if (end_ - p_ < 4) throw Error::literal("json: short \\u escape");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(p_[i]);
      if (d < 0) throw Error::literal("json: bad \\u escape");
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    p_ += 4;
    return v;
  }

  // A whole code point: a lone escape, or a high and a low surrogate escape in a row.
  std::uint32_t parse_u_escape_point() {
    const std::uint32_t first = parse_u_escape();
    if (first >= 0xDC00 && first <= 0xDFFF) throw Error::literal("json: lone surrogate");
    if (first < 0xD800 || first > 0xDBFF) return first;
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
      throw Error::literal("json: lone surrogate");
    p_ += 2;
    const std::uint32_t second = parse_u_escape();
    if (second < 0xDC00 || second > 0xDFFF) throw Error::literal("json: lone surrogate");
    return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
  }

  JsonValue parse_array() {
    ++p_;
    Array elements;
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return JsonValue(std::move(elements));
    }
    for (;;) {
      skip_ws();
      elements.push_back(parse_value());
      skip_ws();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        return JsonValue(std::move(elements));
      }
      at_byte("json: expected , or ] at byte {}", offset());
    }
  }

  JsonValue parse_object() {
    ++p_;
    Object members;
    std::unordered_set<std::string> seen;
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return JsonValue(std::move(members));
    }
    for (;;) {
      skip_ws();
      std::string name = parse_string();
      check_new_name(members, seen, name);
      skip_ws();
      if (p_ == end_ || *p_ != ':') expected(':', offset());
      ++p_;
      skip_ws();
      JsonValue value = parse_value();
      members.emplace_back(std::move(name), std::move(value));
      skip_ws();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        return JsonValue(std::move(members));
      }
      at_byte("json: expected , or } at byte {}", offset());
    }
  }

  static void check_new_name(const Object& members, std::unordered_set<std::string>& seen,
                             const std::string& name) {
    bool repeat = false;
    if (members.size() < scan_limit) {
      for (const auto& m : members) repeat = repeat || m.first == name;
    } else {
      if (seen.empty()) {
        for (const auto& m : members) seen.insert(m.first);
      }
      repeat = !seen.insert(name).second;
    }
    if (repeat) throw Error::composed(fill("json: duplicate member name {}", {quoted(name)}));
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
};

}  // namespace

JsonValue parse(std::string_view text) {
  if (!valid_utf8(text)) throw Error::literal("json: invalid UTF-8");
  return Parser(text).document();
}

JsonValue parse(std::span<const std::uint8_t> text) {
  return parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

}  // namespace corvane::json
