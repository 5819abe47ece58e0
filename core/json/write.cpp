// The canonical writer: no whitespace, members sorted by UTF-16 code units, minimal escapes.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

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

bool utf16_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  // Equal bytes rank equally, so only the first difference needs the ranking.
  const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
  const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
  for (std::size_t i = 0; i < n; ++i) {
    if (pa[i] != pb[i]) return rank[pa[i]] < rank[pb[i]];
  }
  return a.size() < b.size();
}

// How the string form treats each byte: copied as it is, escaped, or the lead of a multi-byte
// sequence that must be checked.
enum : std::uint8_t { plain = 0, escaped = 1, multibyte = 2 };
constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> c{};
  for (int b = 0; b < 0x20; ++b) c[b] = escaped;
  c['"'] = escaped;
  c['\\'] = escaped;
  for (int b = 0x80; b < 256; ++b) c[b] = multibyte;
  return c;
}
constexpr auto classes = make_classes();

// Whether any of eight bytes is below 0x20, a double quote, a backslash or 0x80 and above.
inline bool any_special(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
  return ((x & highs) | below_space | has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\'))) !=
         0;
}

void append_int(std::int64_t i, std::string& out) {
  if (i > max_int || i < -max_int) defect("integer outside I-JSON range");
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, i).ptr;
  out.append(buf, static_cast<std::size_t>(end - buf));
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
        append_int(*v.as_int(), out_);
        break;
      case JsonValue::Tag::text:
        write_string(*v.as_text(), out_);
        break;
      case JsonValue::Tag::bytes:
        write_bytes(*v.as_raw_bytes(), out_);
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
    sort_members(base);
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

  // A stable sort of order_[base..]: objects are small and often already in order (they were
  // parsed from canonical text, or built in order), so a check and an insertion sort beat a
  // general sort that allocates a buffer for every object.
  void sort_members(std::size_t base) {
    const auto less = [](const Member* a, const Member* b) { return utf16_less(a->first, b->first); };
    const auto first = order_.begin() + static_cast<std::ptrdiff_t>(base);
    const std::size_t n = order_.size() - base;
    if (n < 2 || std::is_sorted(first, order_.end(), less)) return;
    if (n > 32) {
      std::stable_sort(first, order_.end(), less);
      return;
    }
    for (std::size_t i = base + 1; i < order_.size(); ++i) {
      const Member* m = order_[i];
      std::size_t j = i;
      // Strictly less only, so equal names keep their order.
      for (; j > base && less(m, order_[j - 1]); --j) order_[j] = order_[j - 1];
      order_[j] = m;
    }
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
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < size) {
    // Most text is plain ASCII: step over it eight bytes at a time.
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      if (any_special(word)) break;
      i += 8;
    }
    if (i >= size) break;
    const auto c = static_cast<unsigned char>(data[i]);
    const std::uint8_t kind = classes[c];
    if (kind == plain) {
      ++i;
      continue;
    }
    if (kind == multibyte) {
      // Text the parser would refuse must never reach a file or a signature.
      const std::size_t n = utf8_sequence(text, i);
      if (n == 0) defect("JSON text that is not valid UTF-8");
      i += n;
      continue;
    }
    out.append(data + run, i - run);
    run = ++i;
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
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(data + run, size - run);
  out += '"';
}

void write_int(std::int64_t value, std::string& out) { append_int(value, out); }

void write_uint(std::uint64_t value, std::string& out) {
  // Checked before the conversion, so a large value can't wrap into the range.
  if (value > static_cast<std::uint64_t>(max_int)) defect("integer outside I-JSON range");
  append_int(static_cast<std::int64_t>(value), out);
}

void write_bytes(std::span<const std::uint8_t> bytes, std::string& out) {
  out += '"';
  append_base64url(bytes, out);
  out += '"';
}

bool member_less(std::string_view a, std::string_view b) { return utf16_less(a, b); }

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
