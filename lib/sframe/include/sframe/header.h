// The SFrame header (RFC 9605 section 4.3) and the library's one error type. Pure and
// thread-safe.
//
// A header is one config byte followed by the key ID (KID) and then the counter (CTR):
//
//    0 1 2 3 4 5 6 7
//   +-+-+-+-+-+-+-+-+---------------+---------------+
//   |X|  K  |Y|  C  |  KID (0 to 8) |  CTR (0 to 8) |
//   +-+-+-+-+-+-+-+-+---------------+---------------+
//
// A value below 8 sits in K (or C) with X (or Y) clear and takes no further bytes. A larger one
// follows as a big-endian number in the fewest bytes that hold it, with X (or Y) set and K (or
// C) holding that number of bytes minus one. A header is therefore 1 to 17 bytes long.
//
// The header is also the start of the additional authenticated data, so the parser takes only
// the shortest form: every (KID, CTR) has exactly one header, and a frame cannot be relabelled
// by re-encoding its header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "crypto/secret.h"

namespace sframe {

using crypto::Bytes;

// What the library throws for every failure: a malformed header, a frame that does not
// authenticate, an exhausted counter, a failed primitive. Texts are short and lower-case.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Header {
  std::uint64_t kid = 0;
  std::uint64_t ctr = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

inline constexpr std::size_t max_header_size = 17;

// The header's shortest encoding, the only one a sender may write.
Bytes encode_header(const Header& header);

struct ParsedHeader {
  Header header;
  std::size_t size = 0;  // bytes the header takes at the start of the frame
};

// Reads the header at the start of `frame`; the bytes after it are the encrypted payload.
// Throws `Error` when the frame is empty, ends inside the header, or holds a value in a longer
// form than it needs.
ParsedHeader parse_header(std::span<const std::uint8_t> frame);

}  // namespace sframe
