#include "core/client/handles/handles.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "core/api/api.h"
#include "core/client/mod.h"
#include "core/error.h"
#include "core/json/json.h"
#include "core/unicode.h"

namespace corvane::client::handles {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

Error not_a_domain(std::string_view domain) {
  return Error::composed(fill("{} isn't a domain name a handle can use", {domain}));
}

// The normalised domain, or the domain error.
std::string usable_domain(std::string_view text) {
  std::string domain = normalize_domain(text);
  if (!is_handle_domain(domain)) throw not_a_domain(domain);
  return domain;
}

std::string well_known_url(std::string_view domain) {
  return fill("https://{}/.well-known/quendary/handle", {domain});
}

// The tokens of a text, split at runs of white space.
std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0, at = 0;
  bool in_token = false;
  unicode::for_each_code_point(text, [&](std::int32_t cp, std::string_view bytes) {
    if (unicode::is_white_space(cp)) {
      if (in_token) out.push_back(text.substr(start, at - start));
      in_token = false;
    } else if (!in_token) {
      start = at;
      in_token = true;
    }
    at += bytes.size();
  });
  if (in_token) out.push_back(text.substr(start));
  return out;
}

// Bytes from the wire as UTF-8. Each invalid sequence, the longest run that could still have
// begun a valid character, becomes one U+FFFD, so a truncated character costs one replacement
// and a stray continuation byte another.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    std::size_t got = 0;
    while (got < need && i + 1 + got < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[i + 1 + got]);
      const unsigned char lo = got == 0 ? low : 0x80, hi = got == 0 ? high : 0xBF;
      if (c < lo || c > hi) break;
      ++got;
    }
    if (need > 0 && got == need) {
      out.append(bytes.substr(i, need + 1));
    } else {
      out += replacement;
    }
    i += 1 + got;
  }
  return out;
}

// ---- The TXT lookup ---------------------------------------------------------------------------

std::mutex dns_mutex;
std::optional<std::string> dns_servers;

std::optional<std::string> current_dns_servers() {
  std::lock_guard lock(dns_mutex);
  return dns_servers;
}

Error lookup_error(std::string_view name, int status) {
  return Error::composed(fill("DNS lookup of {}: {}", {name, ares_strerror(status)}));
}

// c-ares keeps process-wide state that must be set up once before any channel exists; it is
// never torn down, so lookups on other threads never race a cleanup.
void library_setup() {
  static std::once_flag once;
  static int status = ARES_SUCCESS;
  std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (status != ARES_SUCCESS) {
    throw Error::composed(fill("couldn't start the DNS resolver: {}", {ares_strerror(status)}));
  }
}

struct ChannelDeleter {
  void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

struct TxtDeleter {
  void operator()(ares_txt_ext* reply) const { ares_free_data(reply); }
};

// What the query's callback leaves for the loop.
struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> texts;
};

void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* buf, int len) {
  auto* answer = static_cast<Answer*>(arg);
  answer->done = true;
  answer->status = status;
  if (status != ARES_SUCCESS) return;
  ares_txt_ext* first = nullptr;
  answer->status = ares_parse_txt_reply_ext(buf, len, &first);
  std::unique_ptr<ares_txt_ext, TxtDeleter> owned(first);
  if (answer->status != ARES_SUCCESS) return;
  // The reply lists every character-string on its own; `record_start` marks the first string
  // of each record, and a record's strings are joined as they come.
  for (const ares_txt_ext* part = first; part; part = part->next) {
    if (part->record_start || answer->texts.empty()) answer->texts.emplace_back();
    answer->texts.back() += lossy_utf8({reinterpret_cast<const char*>(part->txt), part->length});
  }
}

// Runs the channel's sockets and timers on this thread until the query's callback has run.
void run_until_done(ares_channel channel, const Answer& answer) {
  while (!answer.done) {
    std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
    const int bits = ares_getsock(channel, sockets.data(), ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events) fds.push_back(pollfd{sockets[static_cast<std::size_t>(i)], events, 0});
    }
    // With nothing pending on a timer the wait is capped, so the loop can never sleep forever.
    timeval cap{1, 0};
    timeval wait{};
    const timeval* next = ares_timeout(channel, &cap, &wait);
    const int ms = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    const int ready = ::poll(fds.data(), fds.size(), ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw Error::composed(fill("DNS lookup: {}", {std::strerror(errno)}));
    }
    if (ready == 0) {
      // Nothing arrived: let the channel handle its time-outs and retries.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (const pollfd& fd : fds) {
      // An error or hang-up reads as readable so the channel notices it.
      const bool readable = fd.revents & (POLLIN | POLLERR | POLLHUP);
      const bool writable = fd.revents & POLLOUT;
      ares_process_fd(channel, readable ? fd.fd : ARES_SOCKET_BAD,
                      writable ? fd.fd : ARES_SOCKET_BAD);
    }
  }
}

}  // namespace

// ---- Domains ----------------------------------------------------------------------------------

std::string normalize_domain(std::string_view text) {
  std::string_view rest = unicode::trim_white_space(text);
  while (!rest.empty() && rest.front() == '@') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  std::string out(rest);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_handle_domain(std::string_view text) {
  if (text.size() > 253) return false;
  std::size_t labels = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

// ---- Checking and publishing ----------------------------------------------------------------

HandleCheck check_handle(Client& client, std::string_view text) {
  const std::string domain = usable_domain(text);
  const std::string url = well_known_url(domain);

  struct Published {
    std::string id, home;
  };
  std::optional<Published> found;
  HandleCheck result{domain, {}, {}, {}, {}};

  // The well-known document first; what went wrong with it is kept for the problem text in
  // case the DNS record can't stand in for it either.
  std::string note;
  std::optional<api::HttpResponse> response;
  try {
    response = api::http_send("GET", url, {{"accept", "application/json"}});
  } catch (const Error& e) {
    note = fill("couldn't reach {} over HTTPS ({})", {domain, e.message()});
  }
  if (response && response->status != 200) {
    note = fill("{} answered {}", {url, std::to_string(response->status)});
  } else if (response) {
    std::optional<json::JsonValue> document;
    try {
      document = json::parse(std::span<const std::uint8_t>(response->body));
    } catch (const Error&) {
      note = fill("{} isn't JSON", {url});
    }
    if (document) {
      const json::JsonValue* id = json::get(*document, "id");
      const json::JsonValue* home = json::get(*document, "home");
      if (id && id->as_text() && home && home->as_text()) {
        found = Published{*id->as_text(), *home->as_text()};
        result.source = "https";
      } else {
        note = fill("{} needs both id and home", {url});
      }
    }
  }

  if (!found) {
    std::optional<std::vector<std::string>> texts;
    try {
      texts = lookup_txt("_quendary." + domain);
    } catch (const Error&) {
      result.problem = fill("{}, and it has no DNS record. Publish one of the two first", {note});
    }
    if (texts) {
      try {
        auto [id, home] = parse_txt_records(*texts);
        found = Published{std::move(id), std::move(home)};
        result.source = "dns";
      } catch (const Error& e) {
        result.problem = fill("{}, and {}", {note, e.message()});
      }
    }
  }

  if (found) {
    if (found->id != client.id) {
      result.problem = fill("{} points at {}, not at you ({})", {domain, found->id, client.id});
    }
    result.points_to = std::move(found->id);
    result.home = std::move(found->home);
  }
  return result;
}

HandleSetup handle_records(const Client& client, std::string_view text) {
  const std::string domain = usable_domain(text);
  const std::string& home = client.api.server();

  json::JsonValue document = json::JsonValue::object();
  document.set("id", client.id);
  document.set("home", home);

  // A zone file's quoted string escapes its quote and backslash with a backslash.
  std::string value = fill("id={} home={}", {client.id, home});
  std::string quoted_value = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') quoted_value.push_back('\\');
    quoted_value.push_back(c);
  }
  quoted_value.push_back('"');

  return HandleSetup{well_known_url(domain), json::to_text(document),
                     fill("_quendary.{}. TXT {}", {domain, quoted_value})};
}

// ---- DNS --------------------------------------------------------------------------------------

void set_dns_servers(std::optional<std::string> csv) {
  std::lock_guard lock(dns_mutex);
  dns_servers = std::move(csv);
}

std::vector<std::string> lookup_txt(std::string_view name) {
  const std::string query(name);
  const std::optional<std::string> servers = current_dns_servers();
  if (!servers) {
    // c-ares quietly falls back to its own defaults when the file is missing; the system's
    // configuration is the one to use, so not being able to read it is a failure here.
    std::ifstream conf("/etc/resolv.conf");
    if (!conf) {
      throw Error::composed(fill("couldn't read /etc/resolv.conf: {}", {std::strerror(errno)}));
    }
  }
  library_setup();

  // The answer outlives the channel: destroying a channel with a query still open calls the
  // query's callback.
  Answer answer;
  ares_channel raw = nullptr;
  ares_options options{};
  if (int status = ares_init_options(&raw, &options, 0); status != ARES_SUCCESS) {
    throw Error::composed(fill("couldn't start the DNS resolver: {}", {ares_strerror(status)}));
  }
  Channel channel(raw);
  if (servers) {
    if (int status = ares_set_servers_ports_csv(channel.get(), servers->c_str());
        status != ARES_SUCCESS) {
      throw Error::composed(fill("bad DNS servers {}: {}", {*servers, ares_strerror(status)}));
    }
  }

  // The name exactly as given: no search domains are tried.
  ares_query(channel.get(), query.c_str(), ns_c_in, ns_t_txt, &on_answer, &answer);
  run_until_done(channel.get(), answer);
  if (answer.status != ARES_SUCCESS) throw lookup_error(query, answer.status);
  return answer.texts;
}

std::pair<std::string, std::string> parse_txt_records(const std::vector<std::string>& texts) {
  std::optional<std::pair<std::string, std::string>> first;
  for (const std::string& text : texts) {
    std::optional<std::string_view> id, home;
    for (std::string_view token : tokens(text)) {
      const std::size_t eq = token.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = token.substr(0, eq);
      if (key == "id") {
        id = token.substr(eq + 1);
      } else if (key == "home") {
        home = token.substr(eq + 1);
      }
    }
    if (!id || id->empty()) continue;
    // The "qd:" prefix also makes the id at least three characters long.
    if (!id->starts_with("qd:") || !home || home->empty()) {
      throw Error::literal("its DNS record needs both id and home");
    }
    if (!first) {
      first.emplace(std::string(*id), std::string(*home));
    } else if (first->first != *id || first->second != *home) {
      throw Error::literal("its DNS records disagree");
    }
  }
  if (!first) throw Error::literal("it has no DNS record with an id");
  return *first;
}

// ---- Small helpers ----------------------------------------------------------------------------

std::optional<std::string> https_host(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  if (!text.starts_with(scheme)) return std::nullopt;
  std::string_view authority = text.substr(scheme.size());
  // Browsers read "\" as "/", so it ends the authority too; otherwise a link could show one
  // host here and open another.
  authority = authority.substr(0, authority.find_first_of("/\\?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  const std::string_view host = authority.substr(0, authority.find(':'));
  if (host.empty()) return std::nullopt;
  return unicode::to_lower(host);
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

}  // namespace corvane::client::handles
