// The core's one error type, and the separate notion of a defect.
//
// An `Error` is what an operation throws when it fails for a reason a user or a caller may
// meet: a refused request, a bad file, a broken rule. It carries the chain of contexts that
// wrapped it (shown joined by ": "), an optional `ApiError` for a refused server call, an
// optional system error code for I/O, and a mark that tells a composed message (built at run
// time from values) from a fixed literal text. Some callers read a composed message as a
// refusal, so every wrapper keeps that mark.
//
// A `Defect` is a programming error (a broken invariant). It stops only the command that met
// it and is never shown to the user as a sentence.
//
// Both are plain values; nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/api/error.h"

namespace corvane {

using Bytes = std::vector<std::uint8_t>;

class Error : public std::exception {
 public:
  // How the innermost text came about.
  enum class Kind { literal, composed, api, system };

  static Error literal(std::string text);
  static Error composed(std::string text);
  static Error api(api::ApiError error);
  static Error system(std::error_code code, std::string text);

  // A new error whose chain is `text` followed by this one's. A context built from values
  // (`composed` true) makes the whole error composed; a fixed one keeps this error's mark.
  Error context(std::string text, bool composed = false) const;

  // The full text: the chain joined by ": ".
  const std::string& message() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }
  const std::vector<std::string>& chain() const noexcept { return chain_; }

  Kind kind() const noexcept { return kind_; }
  // True when the text, or any context wrapped around it, was built at run time.
  bool is_composed() const noexcept { return composed_; }
  const api::ApiError* api_error() const noexcept { return api_ ? &*api_ : nullptr; }
  // The operating system's code of an I/O failure, empty for every other error.
  std::error_code system_code() const noexcept { return sys_; }

 private:
  Error(Kind kind, std::string text);
  void rebuild_text();

  std::vector<std::string> chain_;
  std::string text_;
  Kind kind_;
  bool composed_;
  std::optional<api::ApiError> api_;
  std::error_code sys_;
};

class Defect : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Stops the current command with a defect.
[[noreturn]] void defect(std::string_view what);

// Fills each "{}" of a message template with the next argument, in order.
std::string fill(std::string_view templ, std::initializer_list<std::string_view> args);

// A name written in double quotes with double quote, backslash and control characters
// escaped, as names appear inside error messages.
std::string quoted(std::string_view name);

// Runs `f`; an `Error` thrown inside comes out wrapped in the fixed context `what`.
template <class F>
decltype(auto) with_context(std::string_view what, F&& f) {
  try {
    return f();
  } catch (const Error& e) {
    throw e.context(std::string(what));
  }
}

}  // namespace corvane
