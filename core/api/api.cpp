#include "core/api/api.h"

#include <algorithm>
#include <cctype>

#include "core/platform/clock.h"

namespace corvane::api {

namespace {

constexpr std::string_view json_type = "application/quendary+json";

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

bool is_digits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// 127.0.0.0/8 in plain dotted decimal. Leading zeros are refused because some URL parsers
// read them as octal, and then the address we judged would not be the one connected to.
bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  while (true) {
    auto dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    if (!is_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// True when `url` is "http://" to this machine's own loopback address: localhost,
// 127.0.0.0/8 or [::1], with or without a port. Anything unusual in the authority (user
// info, escapes, other characters) counts as not loopback, so a crafted base can't make us
// judge one host while the HTTP library connects to another.
bool is_loopback_http(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return false;
  url.remove_prefix(scheme.size());
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  for (unsigned char c : authority) {
    if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') return false;
  }
  std::string_view host = authority;
  std::string_view rest;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
    if (host != "::1") return false;
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) rest = authority.substr(colon);
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower != "localhost" && !is_loopback_ipv4(host)) return false;
  }
  return rest.empty() || (rest[0] == ':' && (rest.size() == 1 || is_digits(rest.substr(1))));
}

// A stored media chunk is 64 MiB of file and its 16-byte tag; a media download reads one
// whole.
constexpr std::size_t max_media_blob = max_body_bytes + 16;

// Every exchange of the homeserver client: redirects stay on the host that was asked.
HttpResponse send_to_server(std::string_view method, const std::string& url,
                            const std::vector<Header>& headers,
                            std::optional<std::span<const std::uint8_t>> body, const Cancel* cancel,
                            std::size_t max_body = max_body_bytes) {
  return detail::http_exchange(method, url, headers, body,
                               detail::ExchangeRules{max_body, true, cancel});
}

// The refusal of a non-2xx answer. Only `ClockSkew::correct` lets a "clock-skew" refusal
// touch the clock; every other refusal keeps the server's own msg.
ApiError refusal_of(const HttpResponse& response, ClockSkew clock) {
  json::JsonValue body = json::JsonValue::object();
  try {
    body = json::parse(std::span<const std::uint8_t>(response.body));
  } catch (const Error&) {
    // Proxies and crashed servers answer with HTML or nothing; the status still tells.
  }
  ApiError error{response.status, "unknown", ""};
  if (const json::JsonValue* code = json::get(body, "error"); code && code->as_text()) {
    error.code = *code->as_text();
  }
  if (const json::JsonValue* msg = json::get(body, "msg"); msg && msg->as_text()) {
    error.msg = *msg->as_text();
  }
  const json::JsonValue* server_now = json::get(body, "now");
  if (clock == ClockSkew::correct && error.code == "clock-skew" && server_now &&
      server_now->as_int() && *server_now->as_int() >= 0) {
    // Both are within the JSON integer range, so the difference can't overflow.
    std::int64_t d = static_cast<std::int64_t>(platform::unix_now()) - *server_now->as_int();
    if (platform::correct_clock(-d, "a clock-skew refusal")) {
      error.msg = fill(
          "this device's clock is {} the server's. Corvane uses the server's time from now on, "
          "so trying again should work, but set the date and time in your system settings too",
          {platform::skew_words(d)});
    } else {
      error.msg = fill(
          "the server says this device's clock is {} its own, more than 3 days off, so Corvane "
          "didn't take its time. Check the date and time in your system settings",
          {platform::skew_words(d)});
    }
  }
  return error;
}

}  // namespace

json::JsonValue read_response(const HttpResponse& response, ClockSkew clock) {
  if (!is_success(response.status)) throw Error::api(refusal_of(response, clock));
  if (response.body.empty()) return json::JsonValue::object();
  return json::parse(std::span<const std::uint8_t>(response.body));
}

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool is_server_name(std::string_view text) {
  std::string_view host = text;
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    host = text.substr(0, colon);
  }
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  char previous = '.';
  for (char c : host) {
    if (c == '.') {
      if (label == 0 || previous == '-') return false;
      label = 0;
    } else {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && (c != '-' || label == 0)) return false;
      if (++label > 63) return false;
    }
    previous = c;
  }
  return label != 0 && previous != '-';
}

std::string parse_server_document(const json::JsonValue& document) {
  const json::Array* apis = nullptr;
  try {
    apis = &json::get_array(document, "apis");
  } catch (const Error& e) {
    throw e.context("the server document has no \"apis\"; is it a Quendary v1 server?");
  }
  auto v1 = std::find_if(apis->begin(), apis->end(), [](const json::JsonValue& entry) {
    const json::JsonValue* v = json::get(entry, "v");
    return v && v->as_int() && *v->as_int() == 1;
  });
  if (v1 == apis->end()) {
    throw Error::composed(fill("this server doesn't speak Quendary wire version {}", {"1"}));
  }
  std::string base = json::get_text(*v1, "client");
  if (!(base.starts_with("https://") || base.starts_with("http://")) || !base.ends_with("/")) {
    throw Error::composed(
        fill("the server publishes a bad client API base {}", {corvane::quoted(base)}));
  }
  // Every request after sign-in carries the session token, so a plain-HTTP base would hand
  // it to anyone on the path. Plain HTTP is left for a server on this very machine, which is
  // how development and test servers run.
  if (base.starts_with("http://") && !is_loopback_http(base)) {
    throw Error::composed(fill("the server publishes a client API base {} that isn't HTTPS",
                               {corvane::quoted(base)}));
  }
  return base;
}

void check_server_url(std::string_view url) {
  if (url.starts_with("https://") || is_loopback_http(url)) return;
  throw Error::composed(fill("{} isn't an HTTPS address", {corvane::quoted(url)}));
}

ApiClient::ApiClient(std::string_view server, std::string_view known_base) {
  while (server.ends_with("/")) server.remove_suffix(1);
  server_ = std::string(server);
  if (!known_base.empty()) base_ = std::string(known_base);
}

json::JsonValue ApiClient::discover() {
  json::JsonValue document = read_response(
      send_to_server("GET", server_ + "/.well-known/quendary/server", {}, {}, cancel_));
  base_ = parse_server_document(document);
  return document;
}

std::string ApiClient::base() {
  if (base_) return *base_;
  discover();
  if (!base_) throw Error::literal("no client API");
  return *base_;
}

std::string ApiClient::url_for(std::string_view path) {
  std::string url = base();
  // A base from the server document was checked when it was read; one given at construction
  // (a stored profile, an account move) is checked here, before the token goes anywhere.
  if (token_ && url.starts_with("http://") && !is_loopback_http(url)) {
    throw Error::composed(
        fill("the client API base {} isn't HTTPS, so the session token can't be sent to it",
             {corvane::quoted(url)}));
  }
  url += path;
  return url;
}

json::JsonValue ApiClient::send_json(std::string_view method, std::string_view path,
                                     const json::JsonValue* body, ClockSkew clock) {
  std::string url = url_for(path);
  std::vector<Header> headers;
  if (token_) headers.emplace_back("Authorization", fill("Bearer {}", {*token_}));
  std::string text;
  if (body) {
    headers.emplace_back("Content-Type", std::string(json_type));
    text = json::to_text(*body);
  }
  std::optional<std::span<const std::uint8_t>> bytes;
  if (body) bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return read_response(send_to_server(method, url, headers, bytes, cancel_), clock);
}

json::JsonValue ApiClient::request(std::string_view method, std::string_view path) {
  return send_json(method, path, nullptr, ClockSkew::keep);
}

json::JsonValue ApiClient::request(std::string_view method, std::string_view path,
                                   const json::JsonValue& body) {
  return send_json(method, path, &body, ClockSkew::keep);
}

json::JsonValue ApiClient::request(std::string_view method, std::string_view path,
                                   const json::JsonValue& body, ClockSkew clock) {
  return send_json(method, path, &body, clock);
}

json::JsonValue ApiClient::post_bytes(std::string_view path, std::string_view content_type,
                                      std::span<const std::uint8_t> body) {
  std::string url = url_for(path);
  std::vector<Header> headers{{"Content-Type", std::string(content_type)}};
  if (token_) headers.emplace_back("Authorization", fill("Bearer {}", {*token_}));
  return read_response(send_to_server("POST", url, headers, body, cancel_));
}

Bytes ApiClient::get_bytes(std::string_view path) {
  std::string url = url_for(path);
  std::vector<Header> headers;
  if (token_) headers.emplace_back("Authorization", fill("Bearer {}", {*token_}));
  HttpResponse response = send_to_server("GET", url, headers, {}, cancel_, max_media_blob);
  if (!is_success(response.status)) throw Error::api(refusal_of(response, ClockSkew::keep));
  return std::move(response.body);
}

}  // namespace corvane::api
