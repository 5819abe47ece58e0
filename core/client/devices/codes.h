// The confirmation code of a link: the approving device shows it, the user types it on the
// new device, and each side compares what it holds with what the other sent.
//
// A code is 8 characters of Crockford's base32 alphabet "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
// (no I, L, O or U, so nothing reads as another), shown as "ABCD-EFGH". Typed text is
// compared only after `normalize_code`, which forgives case, blanks, the dash and the letters
// people type for the digits 0 and 1.
//
// Threads: pure apart from the random source; any thread may call these.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::client::devices {

// Upper case, only ASCII letters and digits kept, then "I" and "L" read as "1" and "O" as
// "0". Everything else stays (a typed "U" too), so a wrong code still compares unequal.
std::string normalize_code(std::string_view typed);

// A new code from 5 bytes of the operating system's random source, in its shown form.
std::string confirmation_code();

// The shown form of the code for `bytes`: the 40 bits big-endian, 5 bits a character, most
// significant first, "-" after the fourth.
std::string confirmation_code_from(std::span<const std::uint8_t, 5> bytes);

}  // namespace corvane::client::devices
