// What a device that joins an existing account (by linking or by recovery) does before it has
// a client: refuse a folder that already holds an account, find the account on its homeserver,
// and build the client that then signs in.
//
// Threads: no client exists yet; the caller holds the profile's core mutex. Blocks on the
// homeserver.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/api/api.h"
#include "core/client/mod.h"

namespace corvane::client::devices {

// An account found by handle on the server the user named.
struct ResolvedAccount {
  std::string url;     // the server address without trailing "/"
  api::ApiClient api;  // for that address, without a session token
  std::string server;  // the server document's name
  std::string id;      // the account's identity ID
  std::string handle;  // the handle as looked up: trimmed, leading "@"s removed
};

// Fails with "there's already an account here" when the folder holds "state.json".
void refuse_existing_account(const std::filesystem::path& folder);

// White space trimmed at both ends, then every leading "@" removed.
std::string normalize_handle(std::string_view typed);

// Trailing "/" removed, the address checked like registration's (HTTPS, or plain HTTP to this
// machine), the server document read ("fetching the server document: …"), and the handle
// resolved ("no account {handle} on {server}: …"). The answer's ID must be an identity ID.
ResolvedAccount resolve_account(std::string_view server_url, std::string_view handle);

// A client for `folder` with an empty MLS state and no session token yet; the folder is created
// (mode 0700) when missing, as its first save won't create it.
Client new_device_client(const std::filesystem::path& folder, std::string_view url,
                         std::string server, std::string id, std::string handle,
                         crypto::Secret device_seed);

}  // namespace corvane::client::devices
