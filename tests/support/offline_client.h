// A client that has never met a server: a fresh device key, an identity ID of the right form
// and an API client pointed at a closed loopback port, for tests of local state.
#pragma once
#include <filesystem>
#include <string>

#include "core/client/mod.h"

namespace corvane::test {

// An identity ID of the right form, different for every call.
std::string fresh_identity_id();

// `server` is the server URL the client talks to (its client API base is "{server}/client/v1/").
client::Client offline_client(const std::filesystem::path& folder,
                              std::string handle = "me.hs1.test",
                              const std::string& server = "http://127.0.0.1:9");

}  // namespace corvane::test
