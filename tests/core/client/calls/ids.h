// Call IDs and device keys of one repeated byte, for the call tests' hand-built states: the
// order of two of them is the order of their bytes.
#pragma once

#include <cstdint>

#include "core/client/calls/signals.h"

namespace corvane::test {

inline client::calls::CallId call_of(std::uint8_t b) {
  client::calls::CallId id;
  id.bytes.fill(b);
  return id;
}

inline client::calls::PeerKey key_of(std::uint8_t b) {
  client::calls::PeerKey key;
  key.fill(b);
  return key;
}

}  // namespace corvane::test
