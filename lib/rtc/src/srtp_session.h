// One direction of SRTP and SRTCP protection (RFC 3711, with AES-GCM of RFC 7714) for the
// media of one call transport, keyed from the DTLS handshake. Wraps libsrtp2, whose types
// stay in srtp_session.cpp.
//
// An outbound session protects every source we send; an inbound one accepts any source and
// keeps a replay window wide enough for the reordering of a real network. Not thread-safe:
// each session belongs to the thread of its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "crypto/dtls.h"
#include "rtc/error.h"

namespace rtc::detail {

// Larger datagrams than this are never built and never taken in.
inline constexpr std::size_t max_datagram = 2048;

class SrtpSession {
 public:
  enum class Direction { inbound, outbound };

  // Throws `Error` when the key or salt has the wrong length for `profile` or the library
  // refuses the session.
  SrtpSession(crypto::dtls::SrtpProfile profile, std::span<const std::uint8_t> key,
              std::span<const std::uint8_t> salt, Direction direction);
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;
  ~SrtpSession();

  // The protected packet. Throws `Error` for a packet that is too short or too long, or that
  // the library won't protect.
  Bytes protect_rtp(std::span<const std::uint8_t> packet);
  Bytes protect_rtcp(std::span<const std::uint8_t> packet);

  // The packet in the clear, or none when it fails authentication, is replayed, or has the
  // wrong size.
  std::optional<Bytes> unprotect_rtp(std::span<const std::uint8_t> packet);
  std::optional<Bytes> unprotect_rtcp(std::span<const std::uint8_t> packet);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rtc::detail
