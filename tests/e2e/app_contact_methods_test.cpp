// The people rows of the method table, called through the dispatcher against a running test
// server: contacts and invites, profiles, pictures and presence, verification and handles.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/api/api.h"
#include "core/app/core.h"
#include "core/app/dispatch.h"
#include "core/client/handles/handles.h"
#include "core/client/signin.h"
#include "core/json/json.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/inbox.h"
#include "tests/support/dns_stub.h"
#include "tests/support/https_stub.h"
#include "tests/support/png.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::app {
namespace {

std::string shown(const Json& value) { return value.dump(); }

// The answer of a call that must go through; a refusal fails the test with its text.
Json ok(AppCore& core, std::string_view method, const Json& args = Json::object()) {
  const CommandResult result = dispatch(core, method, args);
  if (!result.ok()) {
    ADD_FAILURE() << method << " " << shown(args) << " failed: " << result.error();
    return Json();
  }
  return result.value();
}

// The refusal of a call that must fail ("<ok>" when it went through).
std::string refusal(AppCore& core, std::string_view method, const Json& args) {
  const CommandResult result = dispatch(core, method, args);
  return result.ok() ? "<ok>" : result.error();
}

std::set<std::string> keys_of(const Json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

std::string standard_base64(const Bytes& bytes) {
  std::string text = json::base64url(bytes);
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text += '=';
  return text;
}

const std::set<std::string> profile_keys = {"bio",    "handle", "has_avatar", "id",
                                            "invite", "links",  "name",       "v"};

class AppContacts : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_clock_offset(0); }

  // A signed-in core on its own profile folder.
  std::unique_ptr<AppCore> signed_in_core(std::string_view name) {
    auto core = std::make_unique<AppCore>(dir / std::string(name));
    core->client.emplace(
        client::register_account(core->folder, server.url(), name, std::nullopt).client);
    return core;
  }

  client::Client& of(AppCore& core) { return *core.client; }

  test::TempDir dir;
  test::RunningServer server{{"--name", "hs1.test"}};
  std::unique_ptr<AppCore> ann = signed_in_core("ann");
  std::unique_ptr<AppCore> bob = signed_in_core("bob");
};

// Bob adds Ann with her invite, Ann accepts, then removes, blocks and unblocks; Cat asks and is
// declined; Dan asks and takes the request back.
TEST_F(AppContacts, RequestsAnswersAndTheContactList) {
  const Json invite = ok(*ann, "create_invite", {{"uses", -1}, {"public", "yes"}});
  ASSERT_TRUE(invite.is_string()) << shown(invite);
  EXPECT_TRUE(invite.get<std::string>().starts_with("@ann.hs1.test::")) << shown(invite);
  EXPECT_TRUE(ok(*ann, "create_invite", {{"uses", 1}}).is_string());

  // The code is trimmed; the answer is the new contact's chat key.
  const std::string ann_chat = "d:" + of(*ann).id;
  const std::string bob_chat = "d:" + of(*bob).id;
  EXPECT_EQ(ok(*bob, "add", {{"code", "  " + invite.get<std::string>() + "\n"}}), ann_chat);
  EXPECT_EQ(of(*bob).peers.at(of(*ann).id).state, client::PeerState::pending_out);
  test::sync_until_quiet({&of(*ann)});
  ASSERT_EQ(of(*ann).peers.at(of(*bob).id).state, client::PeerState::pending_in);

  EXPECT_EQ(ok(*ann, "accept", {{"chat", bob_chat}}), Json());
  EXPECT_EQ(of(*ann).peers.at(of(*bob).id).state, client::PeerState::contact);
  EXPECT_TRUE(of(*ann).chats.contains(bob_chat));
  test::sync_until_quiet({&of(*ann), &of(*bob)});

  EXPECT_EQ(ok(*ann, "remove_contact", {{"chat", bob_chat}}), Json());
  EXPECT_FALSE(of(*ann).peers.contains(of(*bob).id));
  EXPECT_FALSE(of(*ann).chats.contains(bob_chat));

  auto cat = signed_in_core("cat");
  const std::string cat_chat = "d:" + of(*cat).id;
  ok(*cat, "add", {{"code", ok(*ann, "create_invite")}});
  test::sync_until_quiet({&of(*ann)});
  EXPECT_EQ(ok(*ann, "block", {{"chat", cat_chat}}), Json());
  EXPECT_EQ(of(*ann).peers.at(of(*cat).id).state, client::PeerState::blocked);
  EXPECT_EQ(ok(*ann, "unblock", {{"chat", cat_chat}}), Json());
  EXPECT_FALSE(of(*ann).peers.contains(of(*cat).id));

  ok(*cat, "add", {{"code", ok(*ann, "create_invite")}});
  test::sync_until_quiet({&of(*ann)});
  EXPECT_EQ(ok(*ann, "decline", {{"chat", cat_chat}}), Json());
  EXPECT_FALSE(of(*ann).peers.contains(of(*cat).id));

  auto dan = signed_in_core("dan");
  ok(*dan, "add", {{"code", ok(*ann, "create_invite")}});
  EXPECT_EQ(ok(*dan, "cancel_request", {{"chat", ann_chat}}), Json());
  EXPECT_FALSE(of(*dan).peers.contains(of(*ann).id));

  // The handler's own refusals pass through unchanged.
  EXPECT_EQ(refusal(*ann, "accept", {{"chat", bob_chat}}),
            "no contact " + of(*bob).id + " (run sync first?)");
}

TEST_F(AppContacts, ArgumentsAndTheSignedInTestComeInEachRowsOrder) {
  AppCore out(dir / "nobody");
  const std::string group_key = "g:" + json::base64url(Bytes(16, 7));
  struct Case {
    const char* method;
    Json args;
    AppCore* core;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"add", Json::array(), &out, "missing argument \"code\""},
      {"add", {{"code", " x "}}, &out, "not signed in"},
      {"create_invite", "args", &out, "not signed in"},
      {"accept", Json::object(), &out, "missing argument \"chat\""},
      {"accept", {{"chat", group_key}}, &out, "not signed in"},
      {"accept", {{"chat", group_key}}, ann.get(), "that's not a chat with one contact"},
      {"decline", {{"chat", "d"}}, ann.get(), "that's not a chat with one contact"},
      {"cancel_request", {{"chat", 5}}, ann.get(), "missing argument \"chat\""},
      {"block", {{"chat", "x:abc"}}, ann.get(), "that's not a chat with one contact"},
      {"unblock", {{"chat", ""}}, ann.get(), "that's not a chat with one contact"},
      {"remove_contact", {{"chat", group_key}}, &out, "not signed in"},
      {"profile", {{"id", 5}}, &out, "not signed in"},
      {"avatar", Json::object(), &out, "not signed in"},
      {"avatar", Json::object(), ann.get(), "missing argument \"id\""},
      {"publish_profile", {{"avatar", {{"data", "not base64!"}}}}, &out, "bad file data"},
      {"publish_profile", Json::object(), &out, "not signed in"},
      {"my_presence", Json::object(), &out, "not signed in"},
      {"set_presence", {{"status", "x"}}, &out, "not signed in"},
      {"set_presence", {{"status", "x"}}, ann.get(), "missing argument \"state\""},
      {"start_verify", Json::object(), &out, "missing argument \"chat\""},
      {"verify_status", {{"chat", "d:x"}}, &out, "not signed in"},
      {"confirm_verify", {{"chat", "d:x"}}, &out, "missing argument \"matches\""},
      {"confirm_verify",
       {{"chat", "d:x"}, {"matches", "true"}},
       ann.get(),
       "missing argument \"matches\""},
      {"confirm_verify", {{"chat", "d:x"}, {"matches", true}}, &out, "not signed in"},
      {"cancel_verify", {{"chat", "d:x"}}, &out, "not signed in"},
      {"verify_qr", Json::object(), &out, "not signed in"},
      {"verify_scanned", {{"chat", "d:x"}}, &out, "missing argument \"scanned\""},
      {"handle_records", Json::object(), &out, "not signed in"},
      {"handle_records", Json::object(), ann.get(), "missing argument \"handle\""},
      {"check_handle", Json::object(), &out, "not signed in"},
      {"set_handle", Json::object(), &out, "not signed in"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal(*c.core, c.method, c.args), c.error) << c.method << " " << shown(c.args);
}

// Two stored contacts carry the same handle: Cat took the handle Bob's record still shows.
// Every action on a direct chat must reach the identity of its chat key, not whichever
// contact a handle lookup finds first.
TEST_F(AppContacts, ContactActionsReachTheChatsIdentityNotAnotherHolderOfItsHandle) {
  auto cat = signed_in_core("cat");
  ok(*bob, "add", {{"code", ok(*ann, "create_invite")}});
  ok(*cat, "add", {{"code", ok(*ann, "create_invite")}});
  test::sync_until_quiet({&of(*ann)});
  client::Client& me = of(*ann);
  ASSERT_EQ(me.peers.size(), 2u);

  // `first` is the one a handle lookup reaches first (the lower identity ID); it keeps the
  // handle `second` has now.
  const std::string first = std::min(of(*bob).id, of(*cat).id);
  const std::string second = std::max(of(*bob).id, of(*cat).id);
  me.peers.at(first).handle = me.peers.at(second).handle;
  const client::Peer untouched = me.peers.at(first);
  const std::string chat = "d:" + second;

  EXPECT_EQ(ok(*ann, "accept", {{"chat", chat}}), Json());
  EXPECT_EQ(me.peers.at(second).state, client::PeerState::contact);
  EXPECT_TRUE(me.chats.contains(chat));
  EXPECT_EQ(me.peers.at(first), untouched);

  EXPECT_EQ(ok(*ann, "block", {{"chat", chat}}), Json());
  EXPECT_EQ(me.peers.at(second).state, client::PeerState::blocked);
  EXPECT_EQ(me.peers.at(first), untouched);

  EXPECT_EQ(ok(*ann, "unblock", {{"chat", chat}}), Json());
  EXPECT_FALSE(me.peers.contains(second));
  EXPECT_EQ(me.peers.at(first), untouched);

  // The other request is still there to be answered on its own chat.
  EXPECT_EQ(ok(*ann, "decline", {{"chat", "d:" + first}}), Json());
  EXPECT_TRUE(me.peers.empty());
}

// Bob still holds a record of someone who went by Ann's handle before her, under an ID that a
// handle lookup reaches first: `add` answers the chat of the account the request went to.
TEST_F(AppContacts, AddAnswersTheChatOfTheRequestedIdentity) {
  const std::string stale = "qd:222222222222222222222222";
  ASSERT_LT(stale, of(*ann).id);
  const client::Peer old{"ann.hs1.test", std::nullopt, client::PeerState::contact};
  of(*bob).peers[stale] = old;

  EXPECT_EQ(ok(*bob, "add", {{"code", ok(*ann, "create_invite")}}), "d:" + of(*ann).id);
  EXPECT_EQ(of(*bob).peers.at(of(*ann).id).state, client::PeerState::pending_out);
  EXPECT_EQ(of(*bob).peers.at(stale), old);
}

TEST_F(AppContacts, ProfilesPicturesAndPresence) {
  // Nothing published yet: no card, no picture.
  EXPECT_EQ(ok(*bob, "profile", {{"id", of(*ann).id}}), Json());
  EXPECT_EQ(ok(*bob, "avatar", {{"id", of(*ann).id}}), Json());

  const Json picture = {{"mime", "image/png"}, {"data", standard_base64(test::one_pixel_png)}};
  const Json card = ok(*ann, "publish_profile",
                       {{"name", "Ann"},
                        {"bio", "hello"},
                        {"links", {"https://Ann.Example/x", 7, "https://b.example"}},
                        {"avatar", picture},
                        {"public_invite", true}});
  ASSERT_TRUE(card.is_object()) << shown(card);
  EXPECT_EQ(keys_of(card), profile_keys);
  EXPECT_EQ(card["id"], of(*ann).id);
  EXPECT_EQ(card["handle"], "ann.hs1.test");
  EXPECT_EQ(card["name"], "Ann");
  EXPECT_EQ(card["bio"], "hello");
  EXPECT_TRUE(card["v"].is_number_unsigned());
  EXPECT_EQ(card["has_avatar"], true);
  EXPECT_TRUE(card["invite"].is_string() &&
              card["invite"].get<std::string>().starts_with("@ann.hs1.test::"))
      << shown(card);
  EXPECT_EQ(card["links"], Json::parse(R"([{"domain":"ann.example","url":"https://Ann.Example/x"},
                            {"domain":"b.example","url":"https://b.example"}])"));

  // Without an id, with "me" and from another account: the same card.
  EXPECT_EQ(ok(*ann, "profile"), card);
  EXPECT_EQ(ok(*ann, "profile", {{"id", "me"}, {"refresh", true}}), card);
  EXPECT_EQ(ok(*bob, "profile", {{"id", of(*ann).id}, {"refresh", true}}), card);
  EXPECT_EQ(ok(*ann, "profile", {{"id", "qd:aaaaaaaaaaaaaaaaaaaaaaaa"}}), Json());

  const std::string url = "data:image/png;base64," + standard_base64(test::one_pixel_png);
  EXPECT_EQ(ok(*ann, "avatar", {{"id", "me"}}), url);
  EXPECT_EQ(ok(*bob, "avatar", {{"id", of(*ann).id}}), url);

  // Any text but "remove" keeps the picture; "remove" drops it.
  const Json kept = ok(*ann, "publish_profile", {{"name", "Ann B"}, {"avatar", "keep"}});
  EXPECT_EQ(kept["has_avatar"], true);
  EXPECT_EQ(kept["name"], "Ann B");
  EXPECT_EQ(kept["links"], Json::array());
  EXPECT_EQ(kept["invite"], Json());
  EXPECT_EQ(ok(*ann, "publish_profile", {{"name", "Ann B"}, {"avatar", "remove"}})["has_avatar"],
            false);
  EXPECT_EQ(ok(*ann, "avatar", {{"id", "me"}}), Json());

  // The server gone, the last card seen is still shown.
  const Json last = ok(*bob, "profile", {{"id", of(*ann).id}, {"refresh", true}});
  server.stop();
  EXPECT_EQ(ok(*bob, "profile", {{"id", of(*ann).id}, {"refresh", true}}), last);
}

TEST_F(AppContacts, OwnPresence) {
  EXPECT_EQ(ok(*ann, "my_presence"), (Json{{"state", "online"}, {"status", ""}}));
  EXPECT_EQ(ok(*ann, "set_presence", {{"state", "away"}, {"status", "lunch"}}), Json());
  EXPECT_EQ(ok(*ann, "my_presence"), (Json{{"state", "away"}, {"status", "lunch"}}));
  // An automatic change is sent but doesn't replace what the user chose.
  EXPECT_EQ(ok(*ann, "set_presence", {{"state", "busy"}, {"auto", true}}), Json());
  EXPECT_EQ(ok(*ann, "my_presence"), (Json{{"state", "away"}, {"status", "lunch"}}));
  EXPECT_EQ(refusal(*ann, "set_presence", {{"state", "asleep"}}),
            "presence is available, online, away, busy, or offline");
}

TEST_F(AppContacts, VerificationByComparedCodeAndByScan) {
  test::become_contacts(of(*bob), of(*ann));
  const std::string chat = "d:" + of(*bob).id;
  const std::string ann_chat = "d:" + of(*ann).id;
  EXPECT_EQ(ok(*ann, "verify_status", {{"chat", chat}}), Json());

  EXPECT_EQ(ok(*ann, "start_verify", {{"chat", chat}}), Json());
  EXPECT_EQ(ok(*ann, "verify_status", {{"chat", chat}}),
            (Json{{"retry", false}, {"state", "waiting"}}));
  test::sync_until_quiet({&of(*bob), &of(*ann)});
  const Json status = ok(*ann, "verify_status", {{"chat", chat}});
  ASSERT_EQ(keys_of(status), (std::set<std::string>{"code", "retry", "state"})) << shown(status);
  EXPECT_EQ(status["state"], "code");
  EXPECT_EQ(status["retry"], false);
  EXPECT_EQ(ok(*bob, "verify_status", {{"chat", ann_chat}})["code"], status["code"]);

  // A code other than the round's can't be confirmed; the round stays.
  EXPECT_EQ(refusal(*ann, "confirm_verify", {{"chat", chat}, {"matches", true}, {"code", "0"}}),
            "The code changed. Compare the new one.");
  EXPECT_EQ(ok(*ann, "verify_status", {{"chat", chat}}), status);
  EXPECT_EQ(
      ok(*ann, "confirm_verify", {{"chat", chat}, {"matches", true}, {"code", status["code"]}}),
      Json());
  EXPECT_EQ(ok(*ann, "verify_status", {{"chat", chat}}), Json());
  EXPECT_TRUE(of(*ann).verified.contains(of(*bob).id));

  // Without `code` the answer goes through on `matches` alone; cancelling drops the round.
  EXPECT_EQ(ok(*bob, "confirm_verify", {{"chat", ann_chat}, {"matches", true}}), Json());
  EXPECT_EQ(ok(*bob, "start_verify", {{"chat", ann_chat}}), Json());
  EXPECT_EQ(ok(*bob, "cancel_verify", {{"chat", ann_chat}}), Json());
  EXPECT_EQ(ok(*bob, "verify_status", {{"chat", ann_chat}}), Json());

  const Json qr = ok(*bob, "verify_qr");
  ASSERT_EQ(keys_of(qr), std::set<std::string>{"qr"});
  EXPECT_NE(qr["qr"].get<std::string>().find("<svg"), std::string::npos);
  auto cat = signed_in_core("cat");
  EXPECT_EQ(ok(*bob, "verify_scanned", {{"chat", ann_chat}, {"scanned", of(*cat).id}}), false);
  EXPECT_EQ(ok(*bob, "verify_scanned", {{"chat", ann_chat}, {"scanned", of(*ann).id}}), true);
}

// A domain's web server stands in on loopback, trusted through the transport overrides, and
// a DNS server on loopback that knows no names: nothing leaves the machine.
TEST_F(AppContacts, DomainHandles) {
  test::HttpsStub web("ann.example");
  test::DnsStub dns;
  api::set_transport_overrides({web.ca_file().string(), {web.connect_to()}});
  client::handles::set_dns_servers(dns.server());

  const Json records = ok(*ann, "handle_records", {{"handle", "Ann.Example"}});
  ASSERT_EQ(keys_of(records), (std::set<std::string>{"file", "txt", "url"})) << shown(records);
  EXPECT_EQ(records["url"], "https://ann.example/.well-known/quendary/handle");
  EXPECT_TRUE(records["file"].is_string() && records["txt"].is_string());

  const std::set<std::string> check_keys = {"handle", "home", "points_to", "problem", "source"};
  const Json unpublished = ok(*ann, "check_handle", {{"handle", "ann.example"}});
  EXPECT_EQ(keys_of(unpublished), check_keys);
  EXPECT_EQ(unpublished["handle"], "ann.example");
  EXPECT_TRUE(unpublished["problem"].is_string()) << shown(unpublished);
  EXPECT_EQ(unpublished["points_to"], Json());
  EXPECT_EQ(unpublished["home"], Json());
  EXPECT_EQ(unpublished["source"], Json());
  EXPECT_NE(refusal(*ann, "set_handle", {{"handle", "ann.example"}}), "<ok>");

  web.set_answer("/.well-known/quendary/handle", {200, records["file"].get<std::string>()});
  const Json published = ok(*ann, "check_handle", {{"handle", "ann.example"}});
  EXPECT_EQ(keys_of(published), check_keys);
  EXPECT_EQ(published["points_to"], of(*ann).id);
  EXPECT_EQ(published["problem"], Json());
  EXPECT_EQ(published["source"], "https");

  const Json me = ok(*ann, "set_handle", {{"handle", "ann.example"}});
  EXPECT_EQ(
      me,
      (Json{{"handle", "ann.example"}, {"id", of(*ann).id}, {"server", of(*ann).api.server()}}));

  EXPECT_EQ(refusal(*ann, "check_handle", {{"handle", "nodots"}}),
            "nodots isn't a domain name a handle can use");
  api::set_transport_overrides({});
  client::handles::set_dns_servers(std::nullopt);
}

}  // namespace
}  // namespace corvane::app
