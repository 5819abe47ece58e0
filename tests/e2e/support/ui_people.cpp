/*
 * Drives both ends of a real-window test: JSON lookups read what a person's core knows, while the
 * window helpers click and type through the page. take_contact_in_window joins the two, passing
 * the code the page shows to the other person's core and polling with until_online until that core
 * reports the chat ready.
 */
#include "tests/e2e/support/ui_people.h"

#include <iostream>
#include <stdexcept>

#include "tests/support/desktop/desktop.h"

namespace corvane::test {

using Json = nlohmann::json;

Json entry_with(const Json& list, const std::string& member, const std::string& value) {
  if (!list.is_array()) return nullptr;
  for (const Json& e : list) {
    // A member that is present but not a string makes value() throw instead of being skipped;
    // entries that aren't objects are skipped.
    if (e.is_object() && e.value(member, "") == value) return e;
  }
  return nullptr;
}

Json chat_of(Drive& drive, const std::string& key) {
  const Json entry = entry_with(drive.ok("chats"), "chat", key);
  // An empty object instead of null lets callers use value() with a default, which throws on null.
  return entry.is_null() ? Json::object() : entry;
}

Json messages_of(Drive& drive, const std::string& key) {
  return drive.ok("history_page", {{"chat", key}, {"limit", 50}}).at("messages");
}

Person::Person(const std::filesystem::path& folder, const std::string& server,
               const std::string& name)
    : drive(folder) {
  const Json made = drive.ok("register", {{"server", server}, {"name", name}});
  id = made.at("id").get<std::string>();
  handle = made.at("handle").get<std::string>();
}

bool until_online(const std::vector<Drive*>& online, const std::function<bool()>& ready) {
  return wait_until(
      [&] {
        for (Drive* d : online) {
          // An error in the answer is printed and the round goes on, so ready is still asked after
          // every core has made its pass.
          const Json pass = d->call("sync");
          if (pass.contains("error"))
            std::cout << d->profile().filename().string()
                      << "'s inbox pass failed: " << pass["error"].get<std::string>() << std::endl;
        }
        return ready();
      },
      long_wait);
}

void sign_up_in_window(Window& w, const std::string& server, const std::string& name,
                       const std::string& handle_line) {
  w.click("button", "Create an account On a homeserver of your choice");
  w.type(w.find("input", "chat.example"), server);
  w.type(w.find("input", "kat"), name);
  if (!wait_until([&] { return w.has_text(handle_line); }, long_wait))
    throw std::runtime_error("the sign-up form never said \"" + handle_line + "\": " + w.text());
  w.click("button", "Create account");
  w.click("button", "I've written them down");
  w.find("h2, h1", "Chats");
}

std::string take_contact_in_window(Window& w, Person& p, const std::vector<Drive*>& online) {
  w.click(w.find("button[aria-label=\"More\"]"));
  w.click("[role=\"menu\"] button", "Make an invite code");
  const std::string code = w.text_of(w.find(".invite .code"));
  if (code.empty()) throw std::runtime_error("the invite notice showed no code");
  w.click(w.find(".invite button[aria-label=\"Close\"]"));
  const std::string key = p.drive.ok("add", {{"code", code}}).get<std::string>();

  // The chat has a name on each side: the window's row is "d:" plus p's ID, while key is what p's
  // own core answered to add.
  w.click(w.find(chat_row("d:" + p.id)));
  w.click("button", "Accept");
  if (!until_online(online, [&] { return p.chat(key).value("chat_ready", false); }))
    throw std::runtime_error(p.handle + "'s chat never got ready: " + p.drive.ok("chats").dump());
  w.find(".chat-view textarea[aria-label^=\"Message \"]");
  return key;
}

std::string chat_row(const std::string& chat) { return "button.row[data-chat=\"" + chat + "\"]"; }

}  // namespace corvane::test
