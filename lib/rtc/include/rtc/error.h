// The library's error type and byte buffer, shared by its SDP and RTP halves.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace rtc {

using Bytes = std::vector<std::uint8_t>;

// What the library throws for every refusal: a description or packet from a peer that is
// malformed or asks for something a Corvane call can't do, and a value of our own that could
// not be written in a form a peer would accept. Texts are short and lower-case.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace rtc
