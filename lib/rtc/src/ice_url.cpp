/*
 * Reads ICE server urls and turns their host into an IPv4 address. Parsing sorts urls into three
 * outcomes: usable, well formed but not usable here, and malformed, which throws. Name lookup is a
 * separate step, so parsing itself does not block.
 */
#include "ice_url.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace rtc::detail {
namespace {

constexpr std::size_t max_url = 512;
constexpr std::size_t max_host_name = 253;

bool is_ipv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// A character and length check, not full DNS syntax. An IPv4 literal passes as well, since it is
// made of digits and dots.
bool is_host_name(std::string_view s) {
  if (s.empty() || s.size() > max_host_name || s.front() == '.' || s.front() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
  });
}

// Five digits at most keep the value at or below 99999, so the sum can't overflow; 0 and 65536
// upward are then refused.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<IceUrl> parse_ice_url(std::string_view url) {
  if (url.size() > max_url) throw Error("ice server url too long");
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) throw Error("ice server url without scheme");
  const std::string scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);

  // An unusable url is only marked here and still goes through the remaining checks, so "turns:"
  // with a bad host throws instead of being passed over.
  bool usable = true;
  IceUrl out;
  if (scheme == "stun") {
    out.kind = IceUrl::Kind::stun;
  } else if (scheme == "turn") {
    out.kind = IceUrl::Kind::turn;
  } else if (scheme == "stuns" || scheme == "turns") {
    usable = false;
    out.kind = scheme == "stuns" ? IceUrl::Kind::stun : IceUrl::Kind::turn;
  } else {
    throw Error("ice server url of unknown scheme");
  }

  // The query: only TURN has one, and only "transport=udp" or "transport=tcp".
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    const std::string query = lower(rest.substr(q + 1));
    rest = rest.substr(0, q);
    if (out.kind != IceUrl::Kind::turn) throw Error("stun url with a query");
    if (query == "transport=tcp")
      usable = false;
    else if (query != "transport=udp")
      throw Error("turn url of unknown transport");
  }

  std::string_view host;
  std::optional<std::string_view> port;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    // A bracket closing at index 1 is "[]", an empty literal.
    if (close == std::string_view::npos || close == 1) throw Error("malformed ice server host");
    const std::string literal(rest.substr(1, close - 1));
    in6_addr a{};
    if (inet_pton(AF_INET6, literal.c_str(), &a) != 1) throw Error("malformed ice server host");
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw Error("malformed ice server host");
      // A colon with nothing after it leaves an empty port, which `parse_port` refuses below
      // instead of falling back to the default.
      port = after.substr(1);
    }
    usable = false;  // IPv6: the transport is IPv4 only
    host = rest.substr(0, close + 1);
  } else {
    // Without a colon the whole rest is the host. An IPv6 literal without brackets, such as "::1",
    // is cut at its first colon, leaves an empty host and is refused.
    const std::size_t c = rest.find(':');
    host = rest.substr(0, c);
    if (c != std::string_view::npos) port = rest.substr(c + 1);
    if (!is_host_name(host)) throw Error("malformed ice server host");
  }
  if (port) {
    const auto p = parse_port(*port);
    if (!p) throw Error("malformed ice server port");
    out.port = *p;
  }
  if (!usable) return std::nullopt;
  // Lowercased so that the comparison with "localhost" in `resolve_ipv4` holds whatever the
  // spelling in the url.
  out.host = lower(host);
  return out;
}

// Literals and "localhost" return before the resolver is asked, so only real names can block.
std::optional<std::string> resolve_ipv4(const std::string& host) {
  if (is_ipv4(host)) return host;
  if (host == "localhost") return "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  // The first IPv4 address in the resolver's order wins.
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || !a->ai_addr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return std::string(text);
  }
  return std::nullopt;
}

}  // namespace rtc::detail
