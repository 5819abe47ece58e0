// The canonical writer: no whitespace, members sorted by UTF-16 code units, minimal escapes.
#include <algorithm>
#include <array>

#include "core/json/json.h"

namespace corvane::json {
namespace {

// UTF-8 bytes compare like code points, and code points like UTF-16 code units except that
// U+E000..U+FFFF (lead bytes EE, EF) sort after the surrogate pairs of U+10000 and above
// (lead bytes F0..F4). Ranking EE and EF above every other byte gives the UTF-16 order by
// plain byte comparison; the ranking is one-to-one, so it stays a strict order even for
// text that is not valid UTF-8.
constexpr std::array<std::uint8_t, 256> make_rank() {
  std::array<std::uint8_t, 256> r{};
  for (int b = 0; b < 256; ++b) {
    if (b < 0xEE)
      r[b] = static_cast<std::uint8_t>(b);
    else if (b >= 0xF0)
      r[b] = static_cast<std::uint8_t>(b - 2);
  }
  r[0xEE] = 0xFE;
  r[0xEF] = 0xFF;
  return r;
}
constexpr auto rank = make_rank();

bool utf16_less(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i])
      return rank[static_cast<unsigned char>(a[i])] < rank[static_cast<unsigned char>(b[i])];
  }
  return a.size() < b.size();
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void value(const JsonValue& v) {
    switch (v.tag()) {
      case JsonValue::Tag::null:
        out_ += "null";
        break;
      case JsonValue::Tag::boolean:
        out_ += *v.as_bool() ? "true" : "false";
        break;
      case JsonValue::Tag::integer:
        integer(*v.as_int());
        break;
      case JsonValue::Tag::text:
        write_string(*v.as_text(), out_);
        break;
      case JsonValue::Tag::bytes:
        out_ += '"';
        out_ += base64url(*v.as_raw_bytes());
        out_ += '"';
        break;
      case JsonValue::Tag::array:
        array(*v.as_array());
        break;
      case JsonValue::Tag::object:
        object(*v.as_object());
        break;
    }
  }

 private:
  void integer(std::int64_t i) {
    if (i > max_int || i < -max_int) defect("integer outside I-JSON range");
    out_ += std::to_string(i);
  }

  void array(const Array& elements) {
    out_ += '[';
    bool first = true;
    for (const auto& e : elements) {
      if (!first) out_ += ',';
      first = false;
      value(e);
    }
    out_ += ']';
  }

  void object(const Object& members) {
    // The sorted order goes on a shared stack so nested objects reuse one allocation.
    const std::size_t base = order_.size();
    for (const auto& m : members) order_.push_back(&m);
    std::stable_sort(
        order_.begin() + static_cast<std::ptrdiff_t>(base), order_.end(),
        [](const Member* a, const Member* b) { return utf16_less(a->first, b->first); });
    out_ += '{';
    for (std::size_t i = base; i < order_.size(); ++i) {
      const Member* m = order_[i];
      if (i > base) {
        // A name written twice would make text that our own parser refuses.
        if (order_[i - 1]->first == m->first) defect("JSON object with a repeated member name");
        out_ += ',';
      }
      write_string(m->first, out_);
      out_ += ':';
      value(m->second);
    }
    out_ += '}';
    order_.resize(base);
  }

  std::string& out_;
  std::vector<const Member*> order_;
};

// The length of the well-formed UTF-8 sequence starting at `i` (whose first byte is 0x80 or
// above), or 0 when there is none: stray continuation bytes, overlong forms, encoded
// surrogates, code points above U+10FFFF and sequences cut short are all refused, exactly the
// bytes the parser's UTF-8 check turns away.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = at(0);
  std::size_t n;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;   // below: overlong
    if (lead == 0xED) high = 0x9F;  // above: a surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;   // below: overlong
    if (lead == 0xF4) high = 0x8F;  // above: beyond U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - i < n) return 0;
  if (at(1) < low || at(1) > high) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (at(k) < 0x80 || at(k) > 0xBF) return 0;
  return n;
}

}  // namespace

void write_string(std::string_view text, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Text the parser would refuse must never reach a file or a signature.
      const std::size_t n = utf8_sequence(text, i);
      if (n == 0) defect("JSON text that is not valid UTF-8");
      i += n - 1;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void write(const JsonValue& value, std::string& out) { Writer(out).value(value); }

void write(const JsonValue& value, Bytes& out) {
  std::string text;
  write(value, text);
  out.insert(out.end(), text.begin(), text.end());
}

std::string to_text(const JsonValue& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace corvane::json
