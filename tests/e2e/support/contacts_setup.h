// Set-ups the client end-to-end tests share: accounts made the way the test server's helper
// makes them, turned into clients with profiles and key packages, and two accounts brought
// to a direct chat through a contact request and its acceptance.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/mod.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::test {

// An account of `count` devices, each a client with its own profile folder under `dir`
// ("{name}0", "{name}1", …), signed in, key packages uploaded (unless `upload` is false: an
// account with no devices to add yet) and saved.
std::vector<client::Client> multi_device(const RunningServer& server,
                                         const std::filesystem::path& dir, std::string_view name,
                                         std::size_t count, bool upload = true);

// `asker` sends a contact request with an invite of `answerer`'s; `answerer` takes it from its
// inbox and accepts, which makes the direct chat; then every client of `others` (further
// devices of either account) and `asker` sync once, joining it. Throws on any step that
// doesn't happen.
void become_contacts(client::Client& asker, client::Client& answerer,
                     const std::vector<client::Client*>& others = {});

// The message bodies of a chat, notes left out; " (edited)"/" (deleted)" mark those changes.
std::vector<std::string> bodies(const client::Client& c, const std::string& key);
// Whether one of those bodies is `body`.
bool says(const client::Client& c, const std::string& key, const std::string& body);

}  // namespace corvane::test
