// `api::http_send` on libcurl. This is the only file of the core that includes curl.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "core/api/api.h"

namespace corvane::api {

namespace {

constexpr long max_redirects = 5;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// libcurl's global state is set up once for the whole process, on first use, and lives
// until the process ends; after that any thread may run transfers at once.
CURLcode global_setup() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

struct Sink {
  Bytes body;
  std::size_t max_body = max_body_bytes;
  // Set when the server sent more than `max_body`; the transfer is then stopped on purpose.
  bool capped = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  std::size_t take = std::min(n, sink->max_body - sink->body.size());
  sink->body.insert(sink->body.end(), data, data + take);
  if (take < n) {
    sink->capped = true;
    return 0;  // anything short of `n` makes libcurl stop reading
  }
  return n;
}

std::mutex overrides_mutex;
TransportOverrides overrides;

TransportOverrides current_overrides() {
  std::lock_guard lock(overrides_mutex);
  return overrides;
}

[[noreturn]] void transport_failure(std::string_view text) {
  throw Error::composed(fill("transport: {}", {text}));
}

[[noreturn]] void transport_failure(CURLcode code, const char* detail) {
  transport_failure(detail && *detail ? std::string_view(detail) : curl_easy_strerror(code));
}

// Some of these options guard the token (redirect protocols, certificate checks); a libcurl
// too old to know one must fail the request rather than run it without.
template <class T>
void set(CURL* easy, CURLoption option, T value) {
  if (CURLcode code = curl_easy_setopt(easy, option, value); code != CURLE_OK) {
    transport_failure(code, nullptr);
  }
}

}  // namespace

void set_transport_overrides(TransportOverrides next) {
  std::lock_guard lock(overrides_mutex);
  overrides = std::move(next);
}

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The parts of a URL that decide where a redirect leads, as libcurl reads them: the scheme
// and host in lower case, and the port with the scheme's default filled in.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(handle.get(), which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string text(out);
    curl_free(out);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

[[noreturn]] void cancelled() { throw Error::literal("cancelled"); }

// Where a cancellable transfer stands. libcurl calls both callbacks on the transfer's own
// thread, so `sent` needs no lock; only the `Cancel` is shared.
struct CancelPoint {
  const Cancel* cancel = nullptr;
  bool any_time = false;  // a GET or HEAD, which the server only reads
  bool sent = false;      // the request is going out
};

int before_sending(void* user, char*, char*, int, int) {
  static_cast<CancelPoint*>(user)->sent = true;
  return CURL_PREREQFUNC_OK;
}

// Called about once a second even while nothing moves, so a cancel takes effect that soon.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* point = static_cast<const CancelPoint*>(user);
  if (!point->cancel->is_set()) return 0;
  return point->any_time || !point->sent ? 1 : 0;
}

// One request and its answer, without following a redirect; `location` receives the absolute
// URL a 3xx answer points at, when it names one.
HttpResponse send_once(std::string_view method, const std::string& url,
                       const std::vector<Header>& headers,
                       std::optional<std::span<const std::uint8_t>> body, std::size_t max_body,
                       const Cancel* cancel, std::optional<std::string>& location) {
  if (cancel && cancel->is_set()) cancelled();
  Easy easy(curl_easy_init());
  if (!easy) transport_failure("couldn't start an HTTP transfer");
  CURL* h = easy.get();

  char detail[CURL_ERROR_SIZE] = {};
  Sink sink;
  sink.max_body = max_body;
  set(h, CURLOPT_ERRORBUFFER, detail);
  set(h, CURLOPT_URL, url.c_str());
  // Transfers run on many threads; signals would reach the wrong one.
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // No CURLOPT_USERAGENT: the core sends no User-Agent of its own.

  // Every request opens its own connection and leaves none behind.
  set(h, CURLOPT_FRESH_CONNECT, 1L);
  set(h, CURLOPT_FORBID_REUSE, 1L);

  set(h, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
  // libcurl has no separate read or write timeout. A transfer that moves less than one byte a
  // second, in either direction, for 30 seconds is stopped, which is the same as giving up
  // after 30 s without progress. There is deliberately no deadline for the whole transfer:
  // a large media download on a slow line may take as long as it keeps moving.
  const TransportOverrides extra = current_overrides();
  set(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(h, CURLOPT_LOW_SPEED_TIME, extra.stall_seconds.value_or(30L));
  set(h, CURLOPT_TIMEOUT_MS, 0L);

  // Redirects are followed by `http_exchange`, which judges each target before it goes there.
  set(h, CURLOPT_FOLLOWLOCATION, 0L);

  // TLS with the system's certificate store (libcurl's default CA bundle on this platform),
  // peer and host name always checked.
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);

  // libcurl's CA file replaces the default store rather than adding to it, so it is only set
  // when an override asks for it.
  if (extra.ca_file) set(h, CURLOPT_CAINFO, extra.ca_file->c_str());
  HeaderList pins;
  for (const auto& entry : extra.connect_to) {
    curl_slist* head = curl_slist_append(pins.get(), entry.c_str());
    if (!head) transport_failure("out of memory");
    if (!pins) pins.reset(head);
  }
  if (pins) set(h, CURLOPT_CONNECT_TO, pins.get());

  set(h, CURLOPT_WRITEFUNCTION, &write_body);
  set(h, CURLOPT_WRITEDATA, &sink);

  CancelPoint point{cancel, method == "GET" || method == "HEAD"};
  if (cancel) {
    set(h, CURLOPT_PREREQFUNCTION, &before_sending);
    set(h, CURLOPT_PREREQDATA, &point);
    set(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(h, CURLOPT_XFERINFODATA, &point);
    set(h, CURLOPT_NOPROGRESS, 0L);
  }

  HeaderList list;
  for (const auto& [name, value] : headers) {
    std::string line = name + ": " + value;
    // The head of the list stays the same once there is one.
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (!head) transport_failure("out of memory");
    if (!list) list.reset(head);
  }
  if (list) set(h, CURLOPT_HTTPHEADER, list.get());

  std::string verb(method);
  if (body) {
    // libcurl doesn't copy the body; the caller's bytes outlive the transfer. An empty span may
    // have no data pointer, and a null POSTFIELDS would make libcurl read standard input.
    const char* data = body->empty() ? "" : reinterpret_cast<const char*>(body->data());
    set(h, CURLOPT_POSTFIELDS, data);
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    if (verb != "POST") set(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
  } else if (verb == "GET") {
    set(h, CURLOPT_HTTPGET, 1L);
  } else if (verb == "POST") {
    // An empty body, so libcurl never falls back to reading one from standard input.
    set(h, CURLOPT_POSTFIELDS, "");
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  } else {
    set(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }

  CURLcode code = curl_easy_perform(h);
  if (code == CURLE_ABORTED_BY_CALLBACK && cancel && cancel->is_set()) cancelled();
  // Stopping at the size cap is our own doing, not a failure of the exchange.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.capped)) {
    transport_failure(code, detail);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* next = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) location = next;
  return HttpResponse{static_cast<std::uint16_t>(status), std::move(sink.body)};
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HttpResponse http_send(std::string_view method, const std::string& url,
                       const std::vector<Header>& headers,
                       std::optional<std::span<const std::uint8_t>> body) {
  return detail::http_exchange(method, url, headers, body, detail::ExchangeRules{});
}

namespace detail {

HttpResponse http_exchange(std::string_view method, const std::string& url,
                           const std::vector<Header>& headers,
                           std::optional<std::span<const std::uint8_t>> body,
                           const ExchangeRules& rules) {
  if (CURLcode code = global_setup(); code != CURLE_OK) transport_failure(code, nullptr);
  const std::optional<Origin> first = origin_of(url);
  std::string current = url;
  std::string verb(method);
  std::optional<std::span<const std::uint8_t>> payload = body;
  std::vector<Header> sent = headers;
  for (long hops = 0;; ++hops) {
    std::optional<std::string> location;
    HttpResponse response =
        send_once(verb, current, sent, payload, rules.max_body, rules.cancel, location);
    if (!location || !is_redirect(response.status)) return response;
    if (hops == max_redirects)
      transport_failure(fill("more than {} redirects", {std::to_string(max_redirects)}));

    const std::optional<Origin> here = origin_of(current);
    const std::optional<Origin> there = origin_of(*location);
    if (!here || !there || (there->scheme != "http" && there->scheme != "https"))
      transport_failure(fill("a redirect to {} isn't http or https", {quoted(*location)}));
    // What came over TLS must not continue in the clear, where anyone on the path could
    // read or change it.
    if (here->scheme == "https" && there->scheme == "http")
      transport_failure(fill("{} redirected from https to plain http ({}); not following it",
                             {here->host, *location}));
    if (rules.same_host && (!first || there->host != first->host))
      transport_failure(fill("{} redirected to another host ({}); not following it",
                             {first ? first->host : std::string("the server"), *location}));

    // The session token rides in our own Authorization header; it goes only where the first
    // request went (scheme, host and port), so a redirect can never hand it to someone else.
    if (!first || *there != *first) {
      std::erase_if(sent, [](const Header& header) {
        return std::ranges::equal(
            header.first, std::string_view("authorization"),
            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
      });
    }
    // As browsers do: 303 asks for a GET, and so do 301 and 302 after a POST; 307 and 308
    // repeat the request as it was.
    if ((response.status == 303 && verb != "HEAD") ||
        ((response.status == 301 || response.status == 302) && verb == "POST")) {
      verb = "GET";
      payload.reset();
    }
    current = std::move(*location);
  }
}

}  // namespace detail

// ---- Fetches for strangers' links ---------------------------------------------------------

namespace {

bool public_v4(const std::uint8_t* a) {
  switch (a[0]) {
    case 0:    // "this network"
    case 10:   // private
    case 127:  // loopback
      return false;
    case 100:  // shared address space of carrier-grade NAT
      return (a[1] & 0xC0) != 64;
    case 169:  // link-local, where cloud metadata services live
      return a[1] != 254;
    case 172:  // private
      return (a[1] & 0xF0) != 16;
    case 192:
      if (a[1] == 168) return false;               // private
      if (a[1] == 0 && a[2] == 0) return false;    // IETF protocol assignments
      if (a[1] == 0 && a[2] == 2) return false;    // documentation
      if (a[1] == 88 && a[2] == 99) return false;  // the old 6to4 relay anycast
      return true;
    case 198:
      if ((a[1] & 0xFE) == 18) return false;        // benchmarking
      if (a[1] == 51 && a[2] == 100) return false;  // documentation
      return true;
    case 203:
      return !(a[1] == 0 && a[2] == 113);  // documentation
    default:
      return a[0] < 224;  // multicast, reserved space and broadcast
  }
}

bool starts_with(const std::array<std::uint8_t, 16>& bytes, std::initializer_list<int> prefix) {
  std::size_t i = 0;
  for (int b : prefix) {
    if (bytes[i++] != b) return false;
  }
  return true;
}

std::optional<IpAddress> ip_of(const sockaddr* address, std::size_t length) {
  IpAddress ip;
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    ip.family = IpAddress::Family::v4;
    std::memcpy(ip.bytes.data(), &v4.sin_addr, 4);
    ip.port = ntohs(v4.sin_port);
    return ip;
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    ip.family = IpAddress::Family::v6;
    std::memcpy(ip.bytes.data(), &v6.sin6_addr, 16);
    ip.port = ntohs(v6.sin6_port);
    return ip;
  }
  return std::nullopt;
}

// "127.0.0.1:port" or "[::1]:port", and only when the address is loopback.
std::optional<IpAddress> loopback_allowance(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = *text;
  std::string host;
  std::string_view port;
  IpAddress ip;
  if (t.starts_with('[')) {
    const std::size_t close = t.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(t.substr(1, close - 1));
    port = t.substr(close + 2);
    ip.family = IpAddress::Family::v6;
    if (inet_pton(AF_INET6, host.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    if (!starts_with(ip.bytes, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})) {
      return std::nullopt;
    }
  } else {
    const std::size_t colon = t.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(t.substr(0, colon));
    port = t.substr(colon + 1);
    if (inet_pton(AF_INET, host.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    if (ip.bytes[0] != 127) return std::nullopt;
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  ip.port = static_cast<std::uint16_t>(value);
  return ip;
}

// What libcurl asks before it opens each connection's socket.
struct Gate {
  const std::function<bool(const IpAddress&)>* allow = nullptr;
  std::optional<IpAddress> loopback;
  // The first address refused, for the error message.
  std::optional<std::string> refused;
};

curl_socket_t open_checked(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* gate = static_cast<Gate*>(user);
  const std::optional<IpAddress> ip =
      purpose == CURLSOCKTYPE_IPCXN ? ip_of(&address->addr, address->addrlen) : std::nullopt;
  bool ok = false;
  if (ip && gate->loopback && *ip == *gate->loopback) {
    ok = true;
  } else if (ip && *gate->allow) {
    // Nothing may unwind through libcurl; a filter that throws refuses.
    try {
      ok = (*gate->allow)(*ip);
    } catch (...) {
      ok = false;
    }
  }
  if (!ok) {
    if (!gate->refused) gate->refused = ip ? ip->text() : "an address of an unknown kind";
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct CappedSink {
  Bytes body;
  std::size_t max = 0;
  bool cut = false;
};

std::size_t write_capped(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<CappedSink*>(user);
  const std::size_t n = size * count;
  const std::size_t take = std::min(n, sink->max - sink->body.size());
  sink->body.insert(sink->body.end(), data, data + take);
  if (take < n) {
    sink->cut = true;
    return 0;
  }
  return n;
}

struct HeadSink {
  std::vector<Header> fields;
  // The blank line after the final (not 1xx) status's fields has arrived.
  bool done = false;
};

std::size_t read_head(char* data, std::size_t size, std::size_t count, void* user) {
  auto* head = static_cast<HeadSink*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx answer's fields are forgotten.
    head->fields.clear();
    head->done = false;
  } else if (line.empty()) {
    head->done = true;
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    head->fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return n;
}

bool same_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::string IpAddress::text() const {
  char out[INET6_ADDRSTRLEN] = {};
  const int family_code = family == Family::v4 ? AF_INET : AF_INET6;
  if (!inet_ntop(family_code, bytes.data(), out, sizeof out)) return "?";
  return out;
}

bool is_public_address(const IpAddress& address) {
  const auto& b = address.bytes;
  if (address.family == IpAddress::Family::v4) return public_v4(b.data());
  // Forms that carry an IPv4 address in their last four bytes.
  if (starts_with(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}) ||
      starts_with(b, {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0})) {
    return public_v4(b.data() + 12);
  }
  if (starts_with(b, {0x20, 0x02})) return public_v4(b.data() + 2);  // 6to4
  if (starts_with(b, {0x20, 0x01, 0x0D, 0xB8})) return false;        // documentation
  if (starts_with(b, {0x20, 0x01, 0x00, 0x00})) return false;        // Teredo
  return (b[0] & 0xE0) == 0x20;                                      // global unicast
}

std::optional<std::string> PublicResponse::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (same_ascii_case(field, name)) return value;
  }
  return std::nullopt;
}

PublicResponse public_get(const std::string& url, const PublicFetch& options) {
  if (CURLcode code = global_setup(); code != CURLE_OK) {
    throw Error::composed(curl_easy_strerror(code));
  }
  Easy easy(curl_easy_init());
  if (!easy) throw Error::composed("couldn't start an HTTP transfer");
  CURL* h = easy.get();
  // The options that keep the fetch on the public internet must all take, or nothing is sent.
  auto setopt = [h](CURLoption option, auto value) {
    if (CURLcode code = curl_easy_setopt(h, option, value); code != CURLE_OK) {
      throw Error::composed(curl_easy_strerror(code));
    }
  };

  char detail[CURL_ERROR_SIZE] = {};
  setopt(CURLOPT_ERRORBUFFER, detail);
  setopt(CURLOPT_URL, url.c_str());
  setopt(CURLOPT_NOSIGNAL, 1L);
  setopt(CURLOPT_PROTOCOLS_STR, "https");
  setopt(CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy overrides any proxy of the environment.
  setopt(CURLOPT_PROXY, "");
  setopt(CURLOPT_FRESH_CONNECT, 1L);
  setopt(CURLOPT_FORBID_REUSE, 1L);
  setopt(CURLOPT_SSL_VERIFYPEER, 1L);
  setopt(CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl reads 0 as "no limit", so even a spent budget leaves it a millisecond.
  const long limit = static_cast<long>(std::max<std::int64_t>(1, options.timeout.count()));
  setopt(CURLOPT_TIMEOUT_MS, limit);
  setopt(CURLOPT_CONNECTTIMEOUT_MS, limit);
  if (!options.user_agent.empty()) setopt(CURLOPT_USERAGENT, options.user_agent.c_str());

  const TransportOverrides extra = current_overrides();
  if (extra.ca_file) setopt(CURLOPT_CAINFO, extra.ca_file->c_str());
  HeaderList pins;
  for (const auto& entry : extra.connect_to) {
    curl_slist* head = curl_slist_append(pins.get(), entry.c_str());
    if (!head) throw Error::composed("out of memory");
    if (!pins) pins.reset(head);
  }
  if (pins) setopt(CURLOPT_CONNECT_TO, pins.get());

  Gate gate{&options.allow, loopback_allowance(extra.public_loopback), std::nullopt};
  setopt(CURLOPT_OPENSOCKETFUNCTION, &open_checked);
  setopt(CURLOPT_OPENSOCKETDATA, &gate);

  CappedSink sink;
  sink.max = options.max_bytes;
  setopt(CURLOPT_WRITEFUNCTION, &write_capped);
  setopt(CURLOPT_WRITEDATA, &sink);
  HeadSink head;
  setopt(CURLOPT_HEADERFUNCTION, &read_head);
  setopt(CURLOPT_HEADERDATA, &head);

  HeaderList list;
  for (const auto& [name, value] : options.headers) {
    std::string line = name + ": " + value;
    curl_slist* first = curl_slist_append(list.get(), line.c_str());
    if (!first) throw Error::composed("out of memory");
    if (!list) list.reset(first);
  }
  if (list) setopt(CURLOPT_HTTPHEADER, list.get());
  setopt(CURLOPT_HTTPGET, 1L);

  const CURLcode code = curl_easy_perform(h);
  const std::string description = *detail ? std::string(detail) : curl_easy_strerror(code);
  PublicResponse response;
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.cut)) {
    if (!head.done) {
      if (gate.refused && code == CURLE_COULDNT_CONNECT) {
        throw Error::composed(
            fill("won't connect to {}, which isn't a public address", {*gate.refused}));
      }
      throw Error::composed(description);
    }
    response.read_error = description;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<std::uint16_t>(status);
  response.headers = std::move(head.fields);
  response.body = std::move(sink.body);
  response.cut = sink.cut;
  return response;
}

std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
  if (global_setup() != CURLE_OK) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  // A relative reference is read against the URL the handle holds; any scheme is read, so the
  // caller sees what a redirect asked for and can refuse it by its own rules.
  if (curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  char* out = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) {
    return std::nullopt;
  }
  std::string result(out);
  curl_free(out);
  return result;
}

}  // namespace corvane::api
