// The group rows of the method table, called through the dispatcher against two running test
// servers: a group's life from creation to re-creation, each change made by a method call and
// carried to the other members by their real inbox passes.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/app/core.h"
#include "core/app/dispatch.h"
#include "core/client/signin.h"
#include "core/json/json.h"
#include "core/mls/mls.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/inbox.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"

namespace corvane::app {
namespace {

std::string shown(const Json& value) { return value.dump(); }

// A failure is recorded without ending the test, and the caller gets a null value. Since many
// methods also answer null on success, a comparison with `Json()` can pass after a failed call;
// the recorded failure is what still turns the test red.
Json ok(AppCore& core, std::string_view method, const Json& args = Json::object()) {
  const CommandResult result = dispatch(core, method, args);
  if (!result.ok()) {
    ADD_FAILURE() << method << " " << shown(args) << " failed: " << result.error();
    return Json();
  }
  return result.value();
}

// Gives "<ok>" when the call succeeds, so comparing with an expected error text also fails on a
// success nobody expected.
std::string refusal(AppCore& core, std::string_view method, const Json& args) {
  const CommandResult result = dispatch(core, method, args);
  return result.ok() ? "<ok>" : result.error();
}

// Comparing whole sets catches an extra key as well as a missing one, whatever order the object
// lists them in.
std::set<std::string> keys_of(const Json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// Swaps the two characters in which the URL alphabet differs from the standard one, then pads to a
// multiple of four: "_w" becomes "/w==".
std::string standard_base64(const Bytes& bytes) {
  std::string text = json::base64url(bytes);
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text += '=';
  return text;
}

// The member item of `id` in a `group_members` answer; null when there is none.
Json row_of(const Json& members, const std::string& id) {
  for (const Json& row : members)
    if (row["id"] == id) return row;
  return Json();
}

// Ann lives on hs1, Bob and Cat on hs2; all three are each other's contacts.
class AppGroups : public ::testing::Test {
 protected:
  // The accounts already exist here, because the member initialisers below register them before
  // SetUp runs. The clock offset goes back to 0 first, so that one left by an earlier test doesn't
  // carry over.
  void SetUp() override {
    platform::set_clock_offset(0);
    test::become_contacts(of(*bob), of(*ann));
    test::become_contacts(of(*cat), of(*ann));
    test::become_contacts(of(*cat), of(*bob));
  }

  // Runs as a member initialiser, so `dir` and the server passed in must already be constructed.
  // Each account gets its own folder under `dir`, named after it.
  std::unique_ptr<AppCore> signed_in_core(test::RunningServer& server, std::string_view name) {
    auto core = std::make_unique<AppCore>(dir / std::string(name));
    core->client.emplace(
        client::register_account(core->folder, server.url(), name, std::nullopt).client);
    return core;
  }

  // Dereferences without a check: the core must have a client, as those made by `signed_in_core`
  // do.
  client::Client& of(AppCore& core) { return *core.client; }
  void sync_all() { test::sync_until_quiet({&of(*ann), &of(*bob), &of(*cat)}); }
  // Throws when this core has no chat under `key`, so the test first asserts that a new member has
  // joined. Before `create_group` has answered, `key` is empty.
  const client::Chat& chat_of(AppCore& core) { return of(core).chats.at(key); }

  // Declaration order matters: the folder and the servers are built before the cores that register
  // with them, and are destroyed after them.
  test::TempDir dir;
  test::TwoServers servers;
  std::unique_ptr<AppCore> ann = signed_in_core(servers.hs1, "ann");
  std::unique_ptr<AppCore> bob = signed_in_core(servers.hs2, "bob");
  std::unique_ptr<AppCore> cat = signed_in_core(servers.hs2, "cat");
  // Set from the answer of `create_group`. Every member finds the group under this same key, even
  // after a re-creation has given the chat another group id.
  std::string key;
};

// The stages build on one another, each starting from the membership, admins and hub the last one
// left. A change shows at once on the device that made it; the others need `sync_all` before their
// copy can be checked.
TEST_F(AppGroups, AGroupFromCreationToRecreation) {
  // Member texts pass unchanged; elements that aren't texts are skipped.
  const Json created =
      ok(*ann, "create_group", {{"name", "Trip"}, {"members", {"@bob.hs2.test", 7, nullptr}}});
  ASSERT_TRUE(created.is_string() && created.get<std::string>().starts_with("g:"))
      << shown(created);
  key = created.get<std::string>();
  sync_all();
  ASSERT_TRUE(of(*bob).chats.contains(key));

  const Json members = ok(*ann, "group_members", {{"chat", key}});
  ASSERT_TRUE(members.is_array()) << shown(members);
  // Ann and Bob only: the 7 and the null among the members added nobody and didn't make the call
  // fail.
  ASSERT_EQ(members.size(), 2u) << shown(members);
  for (const Json& row : members) {
    EXPECT_EQ(keys_of(row), (std::set<std::string>{"admin", "contact", "devices", "handle", "id",
                                                   "me", "since"}));
    EXPECT_TRUE(row["devices"].is_number_unsigned() && row["since"].is_number_unsigned());
  }
  const Json own = row_of(members, of(*ann).id);
  EXPECT_EQ(own["me"], true);
  EXPECT_EQ(own["admin"], true);
  EXPECT_EQ(own["handle"], "ann.hs1.test");
  const Json bobs = row_of(members, of(*bob).id);
  EXPECT_EQ(bobs["me"], false);
  EXPECT_EQ(bobs["admin"], false);
  EXPECT_EQ(bobs["contact"], true);
  EXPECT_EQ(bobs["devices"], 1);

  // Bob is no admin: his add becomes a request, which Ann approves; Bob's own inbox pass then
  // commits the add.
  EXPECT_EQ(ok(*bob, "group_add", {{"chat", key}, {"who", "cat.hs2.test"}}), "requested");
  sync_all();
  std::string request;
  // Picks the request out of Ann's own messages: an add request has `add_who` set and stays "open"
  // until answered. Its message id is what `group_answer` takes.
  for (const auto& m : chat_of(*ann).messages)
    if (!m.add_who.empty() && m.add_state == "open") request = m.id;
  ASSERT_FALSE(request.empty());
  // The text "true" isn't a boolean and counts as missing. The refusal leaves the request open, so
  // the real approval below still finds it.
  EXPECT_EQ(
      refusal(*ann, "group_answer", {{"chat", key}, {"request", request}, {"approve", "true"}}),
      "missing argument \"approve\"");
  EXPECT_EQ(ok(*ann, "group_answer", {{"chat", key}, {"request", request}, {"approve", true}}),
            Json());
  // There is more than one hop to carry: the approval has to reach Bob, and the add he then
  // commits has to reach Cat and Ann.
  sync_all();
  sync_all();
  ASSERT_TRUE(of(*cat).chats.contains(key));
  EXPECT_EQ(ok(*ann, "group_members", {{"chat", key}}).size(), 3u);

  // Without `on` the person becomes an admin; only false takes it back.
  EXPECT_EQ(ok(*ann, "group_admin", {{"chat", key}, {"who", of(*bob).id}, {"on", "no"}}), Json());
  // Read before any sync, so this is Ann's own copy. The text "no" for `on` worked like leaving it
  // out.
  EXPECT_EQ(row_of(ok(*ann, "group_members", {{"chat", key}}), of(*bob).id)["admin"], true);
  sync_all();

  // An admin on hs2 moves the group's hub there.
  EXPECT_EQ(ok(*bob, "group_move_hub", {{"chat", key}}), Json());
  sync_all();
  // Read from the group state Ann holds, so it shows that Bob's move reached a member on the other
  // server.
  EXPECT_EQ(mls::group_extension(of(*ann).mls, *chat_of(*ann).group).hub, "hs2.test");

  EXPECT_EQ(ok(*ann, "group_admin", {{"chat", key}, {"who", "bob.hs2.test"}, {"on", false}}),
            Json());
  EXPECT_EQ(row_of(ok(*ann, "group_members", {{"chat", key}}), of(*bob).id)["admin"], false);
  sync_all();

  // Only the topic given: the name stays.
  EXPECT_EQ(ok(*ann, "group_meta", {{"chat", key}, {"topic", "Sun"}, {"name", 3}}), Json());
  // The number 3 isn't a text, so it counts as no name given and "Trip" stays.
  EXPECT_EQ(chat_of(*ann).name, "Trip");
  EXPECT_EQ(chat_of(*ann).topic, "Sun");
  sync_all();
  EXPECT_EQ(chat_of(*cat).topic, "Sun");

  // A picture set is shown to every member under the group's chat key; null removes it.
  const Bytes png(300, 0x89);
  const Json picture = {{"mime", "image/png"}, {"data", standard_base64(png)}};
  EXPECT_EQ(ok(*ann, "group_picture", {{"chat", key}, {"picture", picture}}), Json());
  sync_all();
  const std::string url = "data:image/png;base64," + standard_base64(png);
  EXPECT_EQ(ok(*ann, "avatar", {{"id", key}}), url);
  EXPECT_EQ(ok(*bob, "avatar", {{"id", key}}), url);
  EXPECT_EQ(ok(*ann, "group_picture", {{"chat", key}, {"picture", nullptr}}), Json());
  EXPECT_FALSE(chat_of(*ann).picture);
  sync_all();
  EXPECT_FALSE(chat_of(*cat).picture);

  EXPECT_EQ(ok(*ann, "group_remove", {{"chat", key}, {"who", "@cat.hs2.test"}}), Json());
  sync_all();
  EXPECT_EQ(ok(*ann, "group_members", {{"chat", key}}).size(), 2u);

  // Cat comes back through an admin's add; then Ann re-creates the group with her contacts,
  // Bob switches to the new group and Cat keeps the old one and leaves it.
  EXPECT_EQ(ok(*ann, "group_add", {{"chat", key}, {"who", of(*cat).id}}), "added");
  sync_all();
  // Bob and Cat are both Ann's contacts from SetUp, so the list of people left out must be empty.
  const Json left_out = ok(*ann, "group_recreate", {{"chat", key}});
  EXPECT_EQ(left_out, Json::array());
  // Copied now, as the id Ann's chat has moved to; Bob's chat must match it after switching, and
  // Cat's must not after keeping the old group.
  const Bytes new_group = *chat_of(*ann).group;
  sync_all();
  ASSERT_TRUE(chat_of(*bob).successor);
  ASSERT_TRUE(chat_of(*cat).successor);
  EXPECT_EQ(ok(*bob, "group_switch", {{"chat", key}}), Json());
  EXPECT_EQ(chat_of(*bob).group, new_group);
  EXPECT_EQ(ok(*cat, "group_keep", {{"chat", key}}), Json());
  EXPECT_NE(chat_of(*cat).group, new_group);
  EXPECT_FALSE(chat_of(*cat).successor);
  EXPECT_EQ(ok(*cat, "group_leave", {{"chat", key}}), Json());
  // No sync follows the leave, so either a finished or a still pending one is accepted.
  EXPECT_TRUE(chat_of(*cat).left || chat_of(*cat).leaving);
}

TEST_F(AppGroups, ArgumentsAndTheSignedInTest) {
  // Never given a client, so a call that gets past its argument checks ends in "not signed in".
  AppCore out(dir / "nobody");
  const std::string group_key = "g:" + json::base64url(Bytes(16, 7));
  struct Case {
    const char* method;
    Json args;
    AppCore* core;
    std::string error;
  };
  // The expected errors also pin the order of checks: a missing argument or a bad picture is
  // reported before the missing sign-in. So `group_add` without `who` names the argument, and with
  // it answers "not signed in".
  const std::vector<Case> cases = {
      {"create_group", "not an object", &out, "not signed in"},
      {"group_members", Json::array(), &out, "missing argument \"chat\""},
      {"group_members", {{"chat", group_key}}, &out, "not signed in"},
      {"group_add", {{"chat", group_key}}, &out, "missing argument \"who\""},
      {"group_add", {{"chat", group_key}, {"who", "x"}}, &out, "not signed in"},
      {"group_answer",
       {{"chat", group_key}, {"request", "r"}},
       &out,
       "missing argument \"approve\""},
      {"group_answer",
       {{"chat", group_key}, {"request", "r"}, {"approve", false}},
       &out,
       "not signed in"},
      {"group_remove", {{"who", "x"}}, &out, "missing argument \"chat\""},
      {"group_remove", {{"chat", group_key}, {"who", "x"}}, &out, "not signed in"},
      {"group_admin", {{"chat", group_key}, {"who", "x"}}, &out, "not signed in"},
      {"group_leave", {{"chat", group_key}}, &out, "not signed in"},
      {"group_meta", {{"chat", group_key}}, &out, "not signed in"},
      {"group_picture", {{"chat", group_key}}, &out, "not signed in"},
      {"group_picture", {{"chat", group_key}, {"picture", "a.png"}}, &out, "missing mime"},
      {"group_picture",
       {{"chat", group_key}, {"picture", {{"mime", "image/png"}}}},
       &out,
       "missing data"},
      {"group_picture",
       {{"chat", group_key}, {"picture", {{"mime", "image/png"}, {"data", "%%%%"}}}},
       &out,
       "bad file data"},
      {"group_picture", {{"picture", nullptr}}, &out, "missing argument \"chat\""},
      {"group_move_hub", {{"chat", group_key}}, &out, "not signed in"},
      {"group_recreate", {{"chat", group_key}}, &out, "not signed in"},
      {"group_switch", {{"chat", group_key}}, &out, "not signed in"},
      {"group_keep", Json::object(), &out, "missing argument \"chat\""},
      {"group_keep", {{"chat", group_key}}, &out, "not signed in"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal(*c.core, c.method, c.args), c.error) << c.method << " " << shown(c.args);
}

}  // namespace
}  // namespace corvane::app
