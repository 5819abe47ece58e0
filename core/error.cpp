/*
 * Builds the error values that operations throw, and the text helpers that word them. Every
 * factory goes through the one private constructor, which starts the chain with a single text;
 * context() copies an error and puts a new text in front. The joined text is stored, not computed
 * on request, so whatever changes the chain has to call rebuild_text() afterwards.
 */
#include "core/error.h"

#include <cstdio>

namespace corvane {

Error::Error(Kind kind, std::string text)
    : chain_{std::move(text)}, kind_(kind), composed_(kind == Kind::composed) {
  rebuild_text();
}

Error Error::literal(std::string text) { return Error(Kind::literal, std::move(text)); }

Error Error::composed(std::string text) { return Error(Kind::composed, std::move(text)); }

Error Error::api(api::ApiError error) {
  // The text has to be read before `error` is moved from below.
  Error e(Kind::api, error.text());
  e.api_ = std::move(error);
  return e;
}

Error Error::system(std::error_code code, std::string text) {
  Error e(Kind::system, std::move(text));
  e.sys_ = code;
  return e;
}

Error Error::context(std::string text, bool composed) const {
  Error e = *this;
  e.chain_.insert(e.chain_.begin(), std::move(text));
  // The mark is only ever added: a fixed context can't clear it.
  e.composed_ = composed_ || composed;
  e.rebuild_text();
  return e;
}

void Error::rebuild_text() {
  text_.clear();
  for (const auto& part : chain_) {
    if (!text_.empty()) text_ += ": ";
    text_ += part;
  }
}

void defect(std::string_view what) { throw Defect(std::string(what)); }

std::string fill(std::string_view templ, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(templ.size() + 16);
  auto arg = args.begin();
  for (std::size_t i = 0; i < templ.size(); ++i) {
    // Once the arguments run out, further "{}" are copied as they stand; inserted text isn't
    // scanned again.
    if (templ[i] == '{' && i + 1 < templ.size() && templ[i + 1] == '}' && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += templ[i];
    }
  }
  return out;
}

std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (unsigned char c : name) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Bytes from 0x80 up pass through, so UTF-8 names stay readable.
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace corvane
