// The STUN and TURN urls of a call's ICE servers (RFC 7064, RFC 7065), read strictly, and the
// IPv4 address of their host. Pure apart from the name lookup; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rtc/error.h"

namespace rtc::detail {

struct IceUrl {
  enum class Kind { stun, turn };
  Kind kind = Kind::stun;
  std::string host;  // an IPv4 literal or a host name, never an IPv6 literal
  std::uint16_t port = 3478;
  friend bool operator==(const IceUrl&, const IceUrl&) = default;
};

// The url when the transport can use it; none for one it can't but that is well formed
// ("stuns:", "turns:", TURN over TCP, an IPv6 host). Throws `Error` for anything else.
std::optional<IceUrl> parse_ice_url(std::string_view url);

// The host as an IPv4 literal: a literal as it is, "localhost" as 127.0.0.1, a name by
// looking it up (blocking). None when the name has no IPv4 address.
std::optional<std::string> resolve_ipv4(const std::string& host);

}  // namespace rtc::detail
