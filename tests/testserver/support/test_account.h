// Accounts on a running test server, made the way Corvane makes them: a genesis entry from
// the core's identity code, POST "register", and the challenge-response sign-in, all through
// the core's `api::ApiClient`.
//
// Used from the test's thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/api.h"
#include "core/identity/identity.h"
#include "core/signed.h"
#include "crypto/secret.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::test {

struct TestAccount {
  std::string id;
  std::string handle;
  crypto::Secret device;
  identity::DeviceKey device_pub{};
  api::ApiClient api;  // signed in: holds the session token
};

// A fresh device key and its public half.
std::pair<crypto::Secret, identity::DeviceKey> new_device();

// The genesis Corvane would build for this device, home, handle and time.
signed_::SignedRecord make_genesis(const crypto::Secret& device, std::string_view home,
                                   std::string_view handle, std::uint64_t ts);

// The body of POST "register".
json::JsonValue register_body(const signed_::SignedRecord& genesis, std::string_view invite);

// The sign-in record for a challenge nonce.
signed_::SignedRecord auth_record(const crypto::Secret& device, std::string_view id,
                                  const Bytes& nonce, std::string_view server, std::uint64_t ts);

// `from`'s signed request to become the contact of the account `to`, with one of its invite
// codes, made at `ts`.
signed_::SignedRecord contact_request_record(const TestAccount& from, std::string_view to,
                                             std::string_view invite, std::uint64_t ts);

// Challenge and session for one device; sets the client's token and answers it.
std::string sign_in(api::ApiClient& api, std::string_view id, const crypto::Secret& device,
                    std::string_view server);

// Registers "{name}.{handles}" with the server document's invite (or `invite`) and signs in.
TestAccount register_account(const RunningServer& server, std::string_view name,
                             std::string_view invite = "");

// One account whose genesis adds `count` devices (signed by the first) and commits to
// `recovery` (a commitment nobody holds the key of, when none); one signed-in client per
// device, in the order the devices were made.
std::vector<TestAccount> register_devices(
    const RunningServer& server, std::string_view name, std::size_t count,
    const std::optional<identity::Digest>& recovery = std::nullopt);

}  // namespace corvane::test
