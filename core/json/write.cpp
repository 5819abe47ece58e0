// The canonical writer: no whitespace, members sorted by UTF-16 code units, minimal escapes.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>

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
  const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
  const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
  // Most names differ in their first byte.
  if (!a.empty() && !b.empty() && pa[0] != pb[0]) return rank[pa[0]] < rank[pb[0]];
  const std::size_t n = std::min(a.size(), b.size());
  // Equal bytes rank equally, so only the first difference needs the ranking.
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

// Writes the digits of an integer the writer may write at `p`, which has room for 20 bytes.
char* put_int(char* p, std::int64_t i) {
  if (i > max_int || i < -max_int) defect("integer outside I-JSON range");
  return std::to_chars(p, p + 20, i).ptr;
}

void append_int(std::int64_t i, std::string& out) {
  char buf[20];
  out.append(buf, static_cast<std::size_t>(put_int(buf, i) - buf));
}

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

// How many bytes the escapes of `text` add to it; text the parser would refuse (not valid
// UTF-8) must never reach a file or a signature, so it is a defect.
std::size_t escape_growth(std::string_view text) {
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t growth = 0;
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
    switch (classes[c]) {
      case plain:
        ++i;
        break;
      case multibyte: {
        const std::size_t n = utf8_sequence(text, i);
        if (n == 0) defect("JSON text that is not valid UTF-8");
        i += n;
        break;
      }
      default:
        // Two-character escapes for the common ones, \u00xx for the other controls.
        growth += (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' ||
                   c == '\r')
                      ? 1
                      : 5;
        ++i;
    }
  }
  return growth;
}

// Writes the escape of a byte that the string form escapes at `p`; gives the end.
char* put_escape(char* p, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  *p++ = '\\';
  switch (c) {
    case '"':
      *p++ = '"';
      break;
    case '\\':
      *p++ = '\\';
      break;
    case '\b':
      *p++ = 'b';
      break;
    case '\t':
      *p++ = 't';
      break;
    case '\n':
      *p++ = 'n';
      break;
    case '\f':
      *p++ = 'f';
      break;
    case '\r':
      *p++ = 'r';
      break;
    default:
      *p++ = 'u';
      *p++ = '0';
      *p++ = '0';
      *p++ = hex[c >> 4];
      *p++ = hex[c & 15];
  }
  return p;
}

// Writes the string form of `text`, whose escapes add `growth` bytes, at `p`, which has room
// for all of it; gives the end.
char* put_string(char* p, std::string_view text, std::size_t growth) {
  *p++ = '"';
  if (growth == 0) {
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    p += text.size();
  } else {
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (classes[c] == escaped)
        p = put_escape(p, c);
      else
        *p++ = ch;
    }
  }
  *p++ = '"';
  return p;
}

// The `n` (below 8) bytes at `d` as the low bytes of a word whose other bytes are plain ones.
// Built in a register from whole loads: bytes stored one by one and read back as a word would
// stall the processor on every short text.
inline std::uint64_t tail_word(const char* d, std::size_t n) {
  std::uint64_t w = 0;
  std::size_t k = 0;
  if (n & 4) {
    std::uint32_t x;
    std::memcpy(&x, d, 4);
    w = x;
    k = 4;
  }
  if (n & 2) {
    std::uint16_t x;
    std::memcpy(&x, d + k, 2);
    w |= static_cast<std::uint64_t>(x) << (8 * k);
    k += 2;
  }
  if (n & 1) {
    w |= static_cast<std::uint64_t>(static_cast<unsigned char>(d[k])) << (8 * k);
    k += 1;
  }
  return w | (0x6161616161616161ull << (8 * k));
}

// Writes the string form of `text` at `p`, which has room for six bytes per byte of text and
// ten more, in one pass; gives the end.
char* put_string_unsized(char* p, std::string_view text) {
  const char* data = text.data();
  const std::size_t size = text.size();
  *p++ = '"';
  std::size_t i = 0;
  while (i < size) {
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      if (any_special(word)) break;
      std::memcpy(p, &word, 8);
      p += 8;
      i += 8;
    }
    if (i >= size) break;
    if (size - i < 8) {
      // The short rest (and most member names) checked at once, padded with plain bytes, and
      // stored as one word: the caller leaves room for a whole word past the end.
      const std::size_t rest = size - i;
      const std::uint64_t word = tail_word(data + i, rest);
      if (!any_special(word)) {
        std::memcpy(p, &word, 8);
        p += rest;
        break;
      }
    }
    const auto c = static_cast<unsigned char>(data[i]);
    switch (classes[c]) {
      case plain:
        *p++ = static_cast<char>(c);
        ++i;
        break;
      case multibyte: {
        // Text the parser would refuse must never reach a file or a signature.
        const std::size_t n = utf8_sequence(text, i);
        if (n == 0) defect("JSON text that is not valid UTF-8");
        for (std::size_t k = 0; k < n; ++k) *p++ = data[i + k];
        i += n;
        break;
      }
      default:
        p = put_escape(p, c);
        ++i;
    }
  }
  *p++ = '"';
  return p;
}

// Writes one value into `out`: into a buffer of the thread's first, grown ahead of the writing,
// which then goes through a plain pointer, then appended to `out` in one piece.
class Writer {
 public:
  // The order stack is kept per thread: it is needed for every object of every value written,
  // and a writer never runs inside another on the same thread.
  explicit Writer(std::string& out) : out_(out), buffer_(buffer()), order_(scratch()) {
    order_.clear();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // What was written goes to `out` in one piece (also when a defect stopped the writer); a
  // buffer grown by an unusually large value is given back rather than kept for the thread.
  ~Writer() {
    out_.append(buffer_.data.get(), used_);
    if (buffer_.size > kept_buffer) buffer_ = Buffer{};
  }

  // Inlined into the loops over elements and members, so a scalar costs no call; only
  // arrays and objects call out.
  [[gnu::always_inline]] inline void value(const JsonValue& v) {
    switch (v.tag()) {
      case JsonValue::Tag::null:
        put("null", 4);
        break;
      case JsonValue::Tag::boolean:
        if (*v.as_bool())
          put("true", 4);
        else
          put("false", 5);
        break;
      case JsonValue::Tag::integer: {
        char* p = room(20);
        used_ = static_cast<std::size_t>(put_int(p, *v.as_int()) - buffer_.data.get());
        break;
      }
      case JsonValue::Tag::text:
        string(*v.as_text());
        break;
      case JsonValue::Tag::bytes: {
        const Bytes& b = *v.as_raw_bytes();
        char* p = room((b.size() * 4 + 2) / 3 + 2);
        *p = '"';
        const std::string text = base64url(b);
        std::memcpy(p + 1, text.data(), text.size());
        p[1 + text.size()] = '"';
        used_ += text.size() + 2;
        break;
      }
      case JsonValue::Tag::array:
        array(*v.as_array());
        break;
      case JsonValue::Tag::object:
        object(*v.as_object());
        break;
    }
  }

 private:
  // Room for `n` more bytes at the end of what was written.
  char* room(std::size_t n) {
    if (buffer_.size - used_ < n) grow(n);
    return buffer_.data.get() + used_;
  }
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t size = std::max(buffer_.size * 2, used_ + n + 4096);
    // Not value-initialised: every byte is written before it is read.
    std::unique_ptr<char[]> bigger(new char[size]);
    if (used_ > 0) std::memcpy(bigger.get(), buffer_.data.get(), used_);
    buffer_.data = std::move(bigger);
    buffer_.size = size;
  }
  void put(char c) {
    *room(1) = c;
    ++used_;
  }
  void put(const char* s, std::size_t n) {
    std::memcpy(room(n), s, n);
    used_ += n;
  }
  void string(std::string_view text) {
    char* p = room(6 * text.size() + 10);
    used_ = static_cast<std::size_t>(put_string_unsized(p, text) - buffer_.data.get());
  }

  [[gnu::noinline]] void array(const Array& elements) {
    put('[');
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) put(',');
      // Long arrays of records are the large documents: asking for the next record's members
      // while this one is written hides most of the wait for memory.
      if (i + 1 < elements.size()) prefetch(elements[i + 1]);
      value(elements[i]);
    }
    put(']');
  }

  static void prefetch(const JsonValue& v) {
    const char* at = nullptr;
    std::size_t bytes = 0;
    if (const Object* o = v.as_object()) {
      at = reinterpret_cast<const char*>(o->data());
      bytes = o->size() * sizeof(Member);
    } else if (const Array* a = v.as_array()) {
      at = reinterpret_cast<const char*>(a->data());
      bytes = a->size() * sizeof(JsonValue);
    }
    bytes = std::min<std::size_t>(bytes, 512);
    for (std::size_t k = 0; k < bytes; k += 64) __builtin_prefetch(at + k);
  }

  [[gnu::noinline]] void object(const Object& members) {
    // The sorted order goes on a shared stack so nested objects reuse one allocation.
    const std::size_t base = order_.size();
    order_.resize(base + members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      order_[base + i] = &members[i];
      // The members inside nested records are asked for now and arrive while the names and
      // scalars before them are written.
      prefetch(members[i].second);
    }
    sort_members(base);
    put('{');
    for (std::size_t i = base; i < order_.size(); ++i) {
      const Member* m = order_[i];
      if (i > base) {
        // A name written twice would make text that our own parser refuses.
        const std::string& previous = order_[i - 1]->first;
        if (previous.size() == m->first.size() &&
            std::equal(previous.begin(), previous.end(), m->first.begin()))
          defect("JSON object with a repeated member name");
        put(',');
      }
      string(m->first);
      put(':');
      value(m->second);
    }
    put('}');
    order_.resize(base);
  }

  // A stable sort of order_[base..]: objects are small and often already in order (they were
  // parsed from canonical text, or built in order), so an insertion sort beats a general sort
  // that allocates a buffer for every object.
  void sort_members(std::size_t base) {
    const auto less = [](const Member* a, const Member* b) { return utf16_less(a->first, b->first); };
    const auto first = order_.begin() + static_cast<std::ptrdiff_t>(base);
    const std::size_t n = order_.size() - base;
    if (n < 2) return;
    if (n > 32) {
      if (!std::is_sorted(first, order_.end(), less)) std::stable_sort(first, order_.end(), less);
      return;
    }
    // On members already in order this is one comparison per member, like a check would be.
    for (std::size_t i = base + 1; i < order_.size(); ++i) {
      const Member* m = order_[i];
      std::size_t j = i;
      // Strictly less only, so equal names keep their order.
      for (; j > base && less(m, order_[j - 1]); --j) order_[j] = order_[j - 1];
      order_[j] = m;
    }
  }

  // The thread's output buffer, reused from one value to the next so that writing needs
  // neither fresh pages nor zeroed memory; it is kept only up to this size.
  static constexpr std::size_t kept_buffer = std::size_t{4} << 20;
  struct Buffer {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
  };
  static Buffer& buffer() {
    thread_local Buffer b;
    return b;
  }

  static std::vector<const Member*>& scratch() {
    thread_local std::vector<const Member*> order;
    return order;
  }

  std::string& out_;
  Buffer& buffer_;
  std::size_t used_ = 0;
  std::vector<const Member*>& order_;
};

}  // namespace

void write_string(std::string_view text, std::string& out) {
  const std::size_t growth = escape_growth(text);
  const std::size_t start = out.size();
  out.resize(start + text.size() + growth + 2);
  put_string(out.data() + start, text, growth);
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
