/*
 * Checks and unpacks what the interface sends with a command, and carries JSON values between the
 * interface's type and the core's. The argument readers look a key up through member and then test
 * the value's type: the required ones throw the error missing builds, the optional ones answer
 * with nothing, an empty value or a fallback. The other functions guard access to the signed-in
 * client, decode base64 file data, take direct chat keys apart and read the home folder variable.
 */
#include "core/app/args.h"

#include <array>
#include <cmath>
#include <cstdlib>

#include "core/error.h"
#include "core/unicode.h"

namespace corvane::app {

namespace {

Error missing(std::string_view key) {
  return Error::composed("missing argument \"" + std::string(key) + "\"");
}

}  // namespace

// The pointer leads into args, so it must not outlive args. A key that holds JSON null still gives
// a pointer; it is the type test in each reader that turns null into a missing value.
const Json* member(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::string text_arg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v || !v->is_string()) throw missing(key);
  return v->get<std::string>();
}

// Only the type is checked: a text of nothing but white space passes and comes back empty, so a
// caller that needs content has to test for it.
std::string trimmed_text_arg(const Json& args, std::string_view key) {
  return std::string(unicode::trim_white_space(text_arg(args, key)));
}

std::optional<std::string> opt_text_arg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string text_or_empty(const Json& args, std::string_view key) {
  return opt_text_arg(args, key).value_or(std::string());
}

bool bool_arg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v || !v->is_boolean()) throw missing(key);
  return v->get<bool>();
}

bool opt_bool_arg(const Json& args, std::string_view key, bool fallback) {
  const Json* v = member(args, key);
  if (!v || !v->is_boolean()) return fallback;
  return v->get<bool>();
}

std::optional<std::uint64_t> count_arg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v) return std::nullopt;
  // Unsigned has to be asked first, because is_number_integer is also true for unsigned values and
  // reading one above 2^63 − 1 as int64_t would change it.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const std::int64_t n = v->get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  }
  if (v->is_number_float()) {
    // 3.0 is a whole number written with a point; 2.5, negatives and what no count can hold
    // are absent.
    const double d = v->get<double>();
    // The bound is 2^64, one past the largest uint64_t. Converting a double outside the target's
    // range is undefined, so this test must come before the cast.
    if (!std::isfinite(d) || d < 0 || std::floor(d) != d || d >= 18446744073709551616.0)
      return std::nullopt;
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

// Returns a reference into args rather than a copy, so args must stay alive while the list is
// read.
const Json& list_arg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v || !v->is_array()) throw missing(key);
  return *v;
}

std::vector<std::string> text_list_arg(const Json& args, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = member(args, key);
  if (!v || !v->is_array()) return out;
  for (const Json& item : *v)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// The reference is to the client held in core, so it ends when a method such as register or
// recover installs another one.
client::Client& signed_in(AppCore& core) {
  if (!core.client) throw Error::literal("not signed in");
  return *core.client;
}

Bytes decode_file_data(std::string_view text) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const Error bad = Error::literal("bad file data");
  if (text.size() % 4 != 0) throw bad;
  // Counts '=' in the last two places only. One anywhere earlier isn't in the alphabet and fails
  // in the loop, as does "AB=C", where the last character is taken for padding but the '=' before
  // it is still looked up.
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t value = 0;
    if (i >= text.size() - padding) {
      value = 0;
    } else {
      const std::size_t pos = alphabet.find(text[i]);
      if (pos == std::string_view::npos) throw bad;
      value = static_cast<std::uint32_t>(pos);
    }
    acc = (acc << 6) | value;
    // Four characters of six bits make 24 bits, written as three bytes. "TWE=" gives 19, 22, 4 and
    // 0 for the padding, so acc is 0x4D6100 and the bytes are 4D 61 00; the final resize drops the
    // 00.
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
    }
  }
  // Padding bits that aren't zero mean the text wasn't written by an encoder.
  if (padding > 0) {
    const std::size_t last = text.size() - padding - 1;
    const std::size_t pos = alphabet.find(text[last]);
    // With one '=' the last real character has two bits left over, with two it has four. "TQ=="
    // passes since Q is 16 and its low four bits are zero; "TR==" fails since R is 17.
    if ((padding == 1 && (pos & 0x03) != 0) || (padding == 2 && (pos & 0x0f) != 0)) throw bad;
    out.resize(out.size() - padding);
  }
  return out;
}

std::string direct_contact_id(std::string_view chat) {
  if (chat.size() < 2 || chat.substr(0, 2) != "d:")
    throw Error::literal("that's not a chat with one contact");
  return std::string(chat.substr(2));
}

std::string direct_contact(const client::Client& client, std::string_view chat) {
  return client::handle_of(client, direct_contact_id(chat));
}

std::optional<std::string> home_env() {
  const char* value = std::getenv("USERPROFILE");
  if (!value) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate getenv's pointer. A
  // variable set to nothing comes back as empty text, not as absent.
  return std::string(value);
}

json::JsonValue ui_to_core_json(const Json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const Json::exception&) {
    // The interface reader keeps strings it got as bytes; the core takes only UTF-8.
    throw Error::literal("json: invalid UTF-8");
  }
  // Parsed outside the try, so what the strict reader throws reaches the caller unchanged instead
  // of being reported as invalid UTF-8.
  return json::parse(text);
}

Json core_to_ui_json(const json::JsonValue& value, Json fallback) {
  std::string text;
  json::write(value, text);
  // With exceptions turned off, a text the parser refuses comes back as a discarded value, which
  // must not be put into an answer.
  Json out = Json::parse(text, nullptr, false);
  if (out.is_discarded()) return fallback;
  return out;
}

}  // namespace corvane::app
