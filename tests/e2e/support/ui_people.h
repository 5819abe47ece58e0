// The people of a real-window test: the user in the window, who signs up and takes contacts
// the way a person does it on the Welcome screen and in the chat list, and the people at the
// other end, each an account in a corvane-drive of its own whose app is told what to do the
// way its own interface would tell its core.
//
// Every wait is for something the page or a core shows, with the window's long limit.
//
// Used from the test's thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/support/drive.h"
#include "tests/e2e/support/ui_window.h"

namespace corvane::test {

// The first entry of a list whose `member` is `value`, or null.
nlohmann::json entry_with(const nlohmann::json& list, const std::string& member,
                          const std::string& value);

// The entry of `chat` in a core's chat list; an empty object when there is none.
nlohmann::json chat_of(Drive& drive, const std::string& key);

// A chat's messages, oldest first.
nlohmann::json messages_of(Drive& drive, const std::string& key);

// Someone at the other end: a new account in a corvane-drive of its own.
struct Person {
  Person(const std::filesystem::path& folder, const std::string& server, const std::string& name);
  nlohmann::json chat(const std::string& key) { return chat_of(drive, key); }
  nlohmann::json messages(const std::string& key) { return messages_of(drive, key); }

  Drive drive;
  std::string id;
  std::string handle;
};

// The other people's apps are open meanwhile: each core makes an inbox pass, round after
// round, until `ready` holds; false when it still doesn't after the long wait. A pass that
// fails is made again in the next round, as their clients would; what it said is printed.
bool until_online(const std::vector<Drive*>& online, const std::function<bool()>& ready);

// The user signs up in the window on `server` as `name`, writes the recovery words down and
// lands on the chat list; `handle_line` is the "You'll be @…" line the form must show first.
void sign_up_in_window(Window& w, const std::string& server, const std::string& name,
                       const std::string& handle_line);

// The user makes an invite code in the window and gives it to `p`, who asks with it; she
// accepts the request in the window and the chat gets ready on both sides (the others in
// `online` make their passes too). Answers `p`'s key of the chat.
std::string take_contact_in_window(Window& w, Person& p, const std::vector<Drive*>& online);

// The chat list's row of `chat`, as a selector.
std::string chat_row(const std::string& chat);

}  // namespace corvane::test
