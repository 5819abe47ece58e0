/*
 * Turns random bytes into the confirmation code a user reads and types, and reduces typed text to
 * a form in which a shown code and its typed copy compare equal.
 */
#include "core/client/devices/codes.h"

#include <array>
#include <stdexcept>

#include "core/error.h"
#include "crypto/random.h"

namespace corvane::client::devices {
namespace {

constexpr std::string_view crockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

}  // namespace

std::string normalize_code(std::string_view typed) {
  std::string out;
  out.reserve(typed.size());
  for (char c : typed) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) continue;
    // Upper-casing came first, so small letters are caught too: "abcd-ol23" becomes "ABCD0123".
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    out += c;
  }
  return out;
}

std::string confirmation_code() {
  std::array<std::uint8_t, 5> bytes{};
  try {
    crypto::random_fill(bytes);
  } catch (const std::runtime_error& e) {
    // Without randomness the code would be guessable; no code is better than a weak one.
    defect(std::string("the random source failed: ") + e.what());
  }
  return confirmation_code_from(bytes);
}

std::string confirmation_code_from(std::span<const std::uint8_t, 5> bytes) {
  std::uint64_t bits = 0;
  for (const std::uint8_t b : bytes) bits = (bits << 8) | b;
  std::string out;
  out.reserve(9);
  for (int i = 0; i < 8; ++i) {
    if (i == 4) out += '-';
    // The shift runs from 35 down to 0 in steps of 5, using each bit once: the bytes 08 00 00 00
    // 01 give "1000-0001".
    out += crockford[(bits >> (35 - 5 * i)) & 31];
  }
  return out;
}

}  // namespace corvane::client::devices
