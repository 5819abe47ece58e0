/*
 * Checks the reading of ICE server URLs, which has three outcomes: a value for a usable URL, an
 * empty optional for a valid one the transport can't use, and an error for a malformed one. Tables
 * of URLs go through `parse_ice_url`, with the URL as the trace of a failure. The last test
 * resolves hosts that need no DNS query.
 */
#include "ice_url.h"

#include <gtest/gtest.h>

#include <string>

#include "support.h"

namespace rtc::detail {
namespace {

using test::error_of;

// A missing port becomes 3478, the standard one for both schemes. Scheme and transport are read in
// either case, and the host comes back in lower case.
TEST(RtcIceUrl, ReadsWhatTheTransportCanUse) {
  struct Case {
    const char* url;
    IceUrl expected;
  };
  const Case cases[] = {
      {"stun:192.0.2.1", {IceUrl::Kind::stun, "192.0.2.1", 3478}},
      {"stun:192.0.2.1:19302", {IceUrl::Kind::stun, "192.0.2.1", 19302}},
      {"STUN:Stun.Example.com:80", {IceUrl::Kind::stun, "stun.example.com", 80}},
      {"turn:localhost", {IceUrl::Kind::turn, "localhost", 3478}},
      {"turn:127.0.0.1:3479?transport=udp", {IceUrl::Kind::turn, "127.0.0.1", 3479}},
      {"turn:turn.example.com?transport=UDP", {IceUrl::Kind::turn, "turn.example.com", 3478}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto url = parse_ice_url(c.url);
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, c.expected);
  }
}

// These give none instead of an error, so a caller can pass over such an entry and go on with the
// rest of its list.
TEST(RtcIceUrl, SkipsWhatItCannotUse) {
  for (const char* url :
       {"stuns:192.0.2.1", "turns:turn.example.com:5349", "turn:192.0.2.1?transport=tcp",
        "stun:[2001:db8::1]:3478", "turn:[::1]"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(parse_ice_url(url));
  }
}

TEST(RtcIceUrl, RefusesWhatIsMalformed) {
  struct Case {
    std::string url;
    const char* error;
  };
  // Ports 0 and 65536 lie just outside the valid range of 1 to 65535. `[nonsense]` is an error
  // where `[::1]` is merely skipped, so the text in brackets has to be a real IPv6 address.
  const Case cases[] = {
      {"192.0.2.1", "ice server url without scheme"},
      {"http://192.0.2.1", "ice server url of unknown scheme"},
      {"stun:", "malformed ice server host"},
      {"stun:host name", "malformed ice server host"},
      {"stun:user@host", "malformed ice server host"},
      {"stun:[::1", "malformed ice server host"},
      {"stun:[nonsense]", "malformed ice server host"},
      {"stun:192.0.2.1:", "malformed ice server port"},
      {"stun:192.0.2.1:0", "malformed ice server port"},
      {"stun:192.0.2.1:65536", "malformed ice server port"},
      {"stun:192.0.2.1:+80", "malformed ice server port"},
      {"stun:192.0.2.1:80:80", "malformed ice server port"},
      {"stun:192.0.2.1?transport=udp", "stun url with a query"},
      {"turn:192.0.2.1?transport=sctp", "turn url of unknown transport"},
      {"turn:192.0.2.1?", "turn url of unknown transport"},
      {"stun:" + std::string(600, 'a'), "ice server url too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(error_of([&] { parse_ice_url(c.url); }), c.error);
  }
}

TEST(RtcIceUrl, ResolvesLiteralsAndLocalhostWithoutALookup) {
  EXPECT_EQ(resolve_ipv4("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(resolve_ipv4("localhost"), "127.0.0.1");
}

}  // namespace
}  // namespace rtc::detail
