// `api::http_send` on libcurl. This is the only file of the core that includes curl.
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "core/api.h"

namespace corvane::api {

namespace {

constexpr std::size_t max_body = 64 * 1024 * 1024;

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
  // Set when the server sent more than `max_body`; the transfer is then stopped on purpose.
  bool capped = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  std::size_t take = std::min(n, max_body - sink->body.size());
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

HttpResponse http_send(std::string_view method, const std::string& url,
                       const std::vector<Header>& headers,
                       std::optional<std::span<const std::uint8_t>> body) {
  if (CURLcode code = global_setup(); code != CURLE_OK) transport_failure(code, nullptr);
  Easy easy(curl_easy_init());
  if (!easy) transport_failure("couldn't start an HTTP transfer");
  CURL* h = easy.get();

  char detail[CURL_ERROR_SIZE] = {};
  Sink sink;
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
  set(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(h, CURLOPT_LOW_SPEED_TIME, 30L);
  set(h, CURLOPT_TIMEOUT_MS, 0L);

  set(h, CURLOPT_FOLLOWLOCATION, 1L);
  set(h, CURLOPT_MAXREDIRS, 5L);
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The session token rides in our own Authorization header. libcurl drops such a header
  // when a redirect leads to another host, port or scheme, unless this option is on; it stays
  // off so a redirect can never hand the token to someone else.
  set(h, CURLOPT_UNRESTRICTED_AUTH, 0L);

  // TLS with the system's certificate store (libcurl's default CA bundle on this platform),
  // peer and host name always checked.
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);

  const TransportOverrides extra = current_overrides();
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
  // Stopping at the size cap is our own doing, not a failure of the exchange.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.capped)) {
    transport_failure(code, detail);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{static_cast<std::uint16_t>(status), std::move(sink.body)};
}

}  // namespace corvane::api
