// Domain handles: an account may use a domain name its owner controls as its handle.
//
// The domain proves that it belongs to the account by publishing the account's identity ID
// and homeserver, either as a small JSON document at "https://{domain}/.well-known/quendary/handle"
// or as a DNS TXT record at "_quendary.{domain}" holding "id=... home=...". This module says what
// to publish (`handle_records`), checks what a domain publishes against the signed-in account
// (`check_handle`), and holds the small helpers around it: the domain-name rule and normaliser,
// the blocking TXT lookup and its parser, the host of an "https://" link, and lower-case hex.
//
// Threads: everything runs synchronously on the calling thread. `check_handle` and
// `handle_records` take the client, which is used under its account's core mutex; the TXT
// lookup blocks that thread until the resolver answers or gives up, and keeps no resolver,
// socket or cache once it returns. The other functions are pure, apart from the process-wide
// DNS server override, which is guarded by its own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "core/client/mod.h"

namespace corvane::client::handles {

// The outcome of checking a domain. `points_to`, `home` and `source` are set together, when
// one of the two publications gave an id and a home; `problem` is absent only when the domain
// publishes this account's identity ID.
struct HandleCheck {
  std::string handle;  // the normalised domain
  std::optional<std::string> points_to;
  std::optional<std::string> home;
  std::optional<std::string> problem;
  std::optional<std::string> source;  // "https" or "dns"
  bool operator==(const HandleCheck&) const = default;
};

// What to publish so that a domain names this account.
struct HandleSetup {
  std::string url;   // the well-known document's address
  std::string file;  // the document to serve there
  std::string txt;   // the DNS zone line
  bool operator==(const HandleSetup&) const = default;
};

// Checks what the domain publishes: first the well-known HTTPS document, then, only when that
// gave no id and home, the TXT record. Every failure of those becomes the `problem` text; the
// only error is "{} isn't a domain name a handle can use" for a text that is no usable domain.
HandleCheck check_handle(Client& client, std::string_view text);

// The document, zone line and address to publish for the domain; nothing is sent or stored.
// Fails with the same domain error as `check_handle`.
HandleSetup handle_records(const Client& client, std::string_view text);

// White space trimmed at both ends, every leading "@" and trailing "." removed, ASCII letters
// lowered; any other character stays as it is.
std::string normalize_domain(std::string_view text);

// At most 253 bytes, at least two "."-separated labels of 1 to 63 bytes of a-z, 0-9 and "-",
// none starting or ending with "-".
bool is_handle_domain(std::string_view text);

// The TXT texts of `name`, each record's character-strings joined, in answer order. A name
// without TXT records, or one that doesn't exist, is the resolver's error.
std::vector<std::string> lookup_txt(std::string_view name);

// The (id, home) pair that TXT texts publish, or the error that tells the user what is wrong.
std::pair<std::string, std::string> parse_txt_records(const std::vector<std::string>& texts);

// The lower-cased host of an "https://" link; none for any other text or an empty host.
std::optional<std::string> https_host(std::string_view text);

// Two lower-case hex digits per byte, no separator.
std::string hex(std::span<const std::uint8_t> bytes);

// For tests and local setups only: DNS servers ("host[:port]" entries joined by ",") that the
// TXT lookup asks instead of the ones in "/etc/resolv.conf". Off (none) by default; any thread
// may set it, and each lookup reads it once when it starts.
void set_dns_servers(std::optional<std::string> csv);

}  // namespace corvane::client::handles
