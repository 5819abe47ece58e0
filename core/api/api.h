// The homeserver API client: every exchange of the core with a homeserver goes through here.
//
// An `ApiClient` finds a server's client API base from its server document, sends JSON
// requests (and raw media bytes) with the session token, reads the answers, and turns every
// refusal into an `Error` carrying an `ApiError` whose text a user can read. A refusal of
// registration or sign-in that says this device's clock is wrong corrects the process-wide
// clock offset (see core/platform_clock.h) before it is returned; the request itself is not
// retried.
//
// The session token only ever travels over HTTPS, or in the clear to this machine's own
// loopback address, and is never carried along a redirect to another host. Redirects of the
// homeserver's answers stay on the host they were asked of.
//
// All calls block and run on the calling thread. An `ApiClient` belongs to one account and
// is used only under that account's lock; it is not thread-safe and needs no lock of its own.
// `http_send` may be called from any thread at once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"

namespace corvane::api {

// What came back from one HTTP exchange, whatever its status.
struct HttpResponse {
  std::uint16_t status = 0;
  Bytes body;
};

using Header = std::pair<std::string, std::string>;

// The most body bytes `http_send` reads: 64 MiB.
inline constexpr std::size_t max_body_bytes = 67'108'864;

// One HTTP exchange on its own fresh connection. Every status, error statuses included, is an
// ordinary `HttpResponse`; a failure before a status arrives throws the composed error
// "transport: {}" with the HTTP library's description. Up to 5 redirects (301, 302, 303, 307,
// 308) are followed, over http and https only, and never from https down to plain http; the
// Authorization header goes only to the first URL's scheme, host and port. A body longer
// than `max_body_bytes` is cut at that size, which the caller's parser or media checks then
// reject.
HttpResponse http_send(std::string_view method, const std::string& url,
                       const std::vector<Header>& headers,
                       std::optional<std::span<const std::uint8_t>> body = std::nullopt);

// Gives up the exchanges of one piece of work from another thread (a sign-up the user cancels).
// Once set, an exchange stops within about a second and throws the literal error "cancelled":
// a GET at any point, any other request only while it hasn't been sent. Once a request that may
// change something has gone out, the server may be acting on it and only its answer tells
// whether it did, so it is left to finish (or to fail) and its answer is returned as usual.
class Cancel {
 public:
  void set() noexcept { set_.store(true); }
  bool is_set() const noexcept { return set_.load(); }

 private:
  std::atomic<bool> set_{false};
};

namespace detail {
// What one exchange may read, and where its redirects may lead.
struct ExchangeRules {
  std::size_t max_body = max_body_bytes;
  // Redirects must stay on the first URL's host (any port or scheme but the downgrade).
  bool same_host = false;
  // When set, the exchange gives up as `Cancel` says; it must outlive the exchange.
  const Cancel* cancel = nullptr;
};
// `http_send` under other rules: the homeserver client keeps its redirects on the server's
// own host, and media downloads read one whole stored chunk.
HttpResponse http_exchange(std::string_view method, const std::string& url,
                           const std::vector<Header>& headers,
                           std::optional<std::span<const std::uint8_t>> body,
                           const ExchangeRules& rules);
}  // namespace detail

// For tests and local setups only; all are off by default. `ca_file` names a PEM file of the
// certificates to trust instead of the system's store. Each `connect_to` entry
// ("host:port:address:port") makes connections for that host and port go to the other address
// and port without asking DNS; the URL's host is still the name TLS checks. The settings are
// process-wide and may be changed from any thread; each request reads them once when it starts.
//
// `public_loopback` ("127.0.0.1:port" or "[::1]:port") is for tests alone: it lets `public_get`
// connect to that one loopback address and port although it isn't public, so a test can serve
// a "public" page from a local server. Any other text, or an address that isn't loopback, lets
// nothing through.
//
// `stall_seconds` replaces the 30 s without progress after which a transfer is stopped, for
// tests whose local server can pause longer than that on a loaded machine while it stores a
// large upload.
struct TransportOverrides {
  std::optional<std::string> ca_file;
  std::vector<std::string> connect_to;
  std::optional<std::string> public_loopback = {};
  std::optional<long> stall_seconds = {};
};
void set_transport_overrides(TransportOverrides overrides);

// Whether a "clock-skew" refusal may move the process-wide clock. Every account shares that
// clock, so only the answers of registering and signing in may, where the server's time is
// what the exchange is about; any other answer keeps the clock as it is.
enum class ClockSkew : std::uint8_t { keep, correct };

// The JSON answer of a 2xx response (an empty body reads as the empty object); any other
// status throws `Error::api` with the server's "error" and "msg". With `ClockSkew::correct`, a
// "clock-skew" refusal that tells the server's "now" resets the clock offset to the server's
// time, when that is within `platform::max_server_offset`, and says so in msg; a time further
// off is not taken, and msg says that instead. Transport failures never reach here:
// `http_send` throws them.
json::JsonValue read_response(const HttpResponse& response, ClockSkew clock = ClockSkew::keep);

// The client API base (ending in "/") that a server document publishes for wire version 1.
std::string parse_server_document(const json::JsonValue& document);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~), so a value
// can't change which path or query parameter a request names.
std::string percent_encode(std::string_view text);

// Whether the text is a server name as homes and hubs carry them: a DNS host name (labels of
// letters, digits and inner hyphens, at most 253 characters) with an optional ":port".
bool is_server_name(std::string_view text);

// Refuses a homeserver address a session token mustn't be sent to: anything but "https://",
// except plain "http://" to this machine's own loopback address, which is how development and
// test servers run. Fails with "{} isn't an HTTPS address".
void check_server_url(std::string_view url);

class ApiClient {
 public:
  // `server` is the server URL; every trailing "/" is dropped. `known_base` is the client API
  // base when the caller already knows it (empty for none); then the server document is
  // fetched only when `discover` is called.
  ApiClient(std::string_view server, std::string_view known_base);

  // Fetches the server document, stores the client API base it publishes (replacing any
  // earlier one) and returns the whole document.
  json::JsonValue discover();

  // The client API base, discovered on first use.
  std::string base();

  // Sends a JSON request to `path` (relative to the base, no leading "/") and returns the JSON
  // answer. `method` is "GET" or "POST".
  json::JsonValue request(std::string_view method, std::string_view path);
  json::JsonValue request(std::string_view method, std::string_view path,
                          const json::JsonValue& body);
  // Registration and sign-in pass `ClockSkew::correct`: their clock-skew refusal corrects the
  // clock (see `read_response`).
  json::JsonValue request(std::string_view method, std::string_view path,
                          const json::JsonValue& body, ClockSkew clock);

  // Posts raw bytes (a media upload) and returns the JSON answer.
  json::JsonValue post_bytes(std::string_view path, std::string_view content_type,
                             std::span<const std::uint8_t> body);

  // Fetches raw bytes (a media download). A refusal is an `ApiError` that keeps the server's
  // msg; it never touches the clock offset.
  Bytes get_bytes(std::string_view path);

  // The session token; none until registration or sign-in sets it.
  void set_token(std::optional<std::string> token) { token_ = std::move(token); }
  const std::optional<std::string>& token() const noexcept { return token_; }

  // The server URL without trailing "/".
  const std::string& server() const noexcept { return server_; }

  // Every later exchange gives up as `cancel` says; none stops it again. The caller keeps it
  // alive until it takes it away, which it does before the client outlives that piece of work.
  void set_cancel(const Cancel* cancel) noexcept { cancel_ = cancel; }

 private:
  json::JsonValue send_json(std::string_view method, std::string_view path,
                            const json::JsonValue* body, ClockSkew clock);
  // The base followed by `path`, after checking that the token may be sent there.
  std::string url_for(std::string_view path);

  std::string server_;
  std::optional<std::string> token_;
  std::optional<std::string> base_;
  const Cancel* cancel_ = nullptr;
};

// ---- Fetches for strangers' links ---------------------------------------------------------
//
// A link that someone else wrote (a web page to preview, its picture) may name any host, and
// its name may resolve to this machine, the local network or a cloud metadata service. A
// fetch for such a link must only ever reach the public internet, so `public_get` shows each
// address it is about to connect to to a filter, after name resolution and the connection
// pins, and opens no socket to an address the filter refuses: what was checked is what is
// connected to, and a DNS answer that changes in between changes nothing. It never follows a
// redirect, so a caller that follows one makes a new request, whose addresses are checked
// again. No proxy is used, since the filter would then only ever see the proxy.

// One address a connection is about to go to.
struct IpAddress {
  enum class Family : std::uint8_t { v4, v6 };
  Family family = Family::v4;
  // Network order; an IPv4 address uses the first 4 bytes.
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;

  // "192.0.2.1" or "2001:db8::1", without the port.
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

// True only for globally reachable unicast addresses. IPv4 refuses "this network" (0/8),
// the private ranges (10/8, 172.16/12, 192.168/16), shared carrier-grade NAT space (100.64/10),
// loopback (127/8), link-local (169.254/16), the IETF, documentation, relay and benchmarking
// ranges, multicast, reserved space and broadcast (224/4, 240/4). IPv6 allows only global
// unicast (2000::/3) outside documentation (2001:db8::/32) and Teredo (2001::/32), so the
// unspecified and loopback addresses, unique-local, link-local, site-local, multicast and
// discard space are all refused. Forms that carry an IPv4 address are judged by that address:
// mapped (::ffff:0:0/96), NAT64 (64:ff9b::/96) and 6to4 (2002::/16).
bool is_public_address(const IpAddress& address);

struct PublicFetch {
  // Sent as "User-Agent" when not empty.
  std::string user_agent;
  std::vector<Header> headers;
  // The most body bytes kept; the transfer stops once more than that arrived.
  std::size_t max_bytes = 0;
  // For the whole exchange: connecting, the answer's head and the body.
  std::chrono::milliseconds timeout{10'000};
  // Asked once for every address a connection is about to go to; false refuses it, and so
  // does an empty filter.
  std::function<bool(const IpAddress&)> allow = is_public_address;
};

struct PublicResponse {
  std::uint16_t status = 0;
  // The answer's header fields in the order received, names as sent.
  std::vector<Header> headers;
  // At most `max_bytes`.
  Bytes body;
  // More than `max_bytes` arrived; the rest was not read.
  bool cut = false;
  // Set when the body broke off (a timeout, a lost connection) after the head had arrived.
  std::optional<std::string> read_error;

  // The value of the first field of that name, compared without ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

// One GET over HTTPS only, on its own fresh connection, with TLS peer and host name checked
// and the transport overrides applied. Every status, redirects included, is an ordinary
// answer. A failure before the answer's head arrived throws a composed error with the
// description alone (no "transport: " in front), for instance "won't connect to 10.0.0.1,
// which isn't a public address" when every address of the host was refused. Any thread.
PublicResponse public_get(const std::string& url, const PublicFetch& options);

// The absolute URL that `reference` (a redirect's Location, say) names when read relative to
// the absolute `base`; none when either can't be read as a URL.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference);

}  // namespace corvane::api
