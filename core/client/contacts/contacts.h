// Contacts: contact requests and their answers, the contact list, blocking, and the claims
// of other accounts' key packages.
//
// A person is added with an invite text ("@handle::code", optionally behind the invite-link
// prefix) or a bare handle whose card publishes a code. Every action on an existing contact
// names the contact by identity ID: handles are only for finding someone, since two records
// can come to share one over time.
//
// Every operation that changes the contact map saves the profile before it returns, except
// the contact-list sync, whose caller saves.
//
// Threads: called under the account's core mutex; blocks on the server.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::contacts {

// The product's web address for invite links; an invite text may start with it.
inline constexpr std::string_view invite_link_prefix = "https://corvane.app/invite/";

struct ContactText {
  std::string handle;
  std::optional<std::string> code;
  bool operator==(const ContactText&) const = default;
};

ContactText parse_contact_text(std::string_view text);
ContactText split_invite_code(std::string_view text);

struct FoundContact {
  std::string id;
  Peer peer;
};

// The first contact, in identity-ID order, whose handle is the text without leading "@",
// lower-cased; "no contact {} (run sync first?)" when none.
FoundContact find_contact(const Client& client, std::string_view text);

void send_request(Client& client, std::string_view text);
// The same request; answers the identity ID it went to, which names the new contact where
// its handle may not (an older record can still carry that handle).
std::string send_request_to(Client& client, std::string_view text);
void accept_request(Client& client, std::string_view id);
void decline_request(Client& client, std::string_view id);
void cancel_request(Client& client, std::string_view id);

void remove_contact(Client& client, std::string_view id);
void block(Client& client, std::string_view id);
void unblock(Client& client, std::string_view id);
// Drops the direct chat with the account and releases its group on the hub (a failure of
// that is ignored). Doesn't save.
void unregister_direct_chat(Client& client, std::string_view id);

// Claims key packages of the account's devices (the listed ones, or the server's choice of
// its current devices). Every package is checked before it is answered: it must be a valid
// key package whose credential names this account and one of its current devices (one of the
// listed devices, when devices were listed), else the whole claim is refused.
std::vector<Bytes> claim_key_packages(Client& client, std::string_view id,
                                      const std::vector<identity::DeviceKey>& devices,
                                      const std::optional<Bytes>& group);

}  // namespace corvane::client::contacts
