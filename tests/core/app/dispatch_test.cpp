// The dispatcher's frame without a server: how names are matched, what every method does with
// arguments of the wrong shape, the order of the argument and signed-in checks per method,
// the signed-out answers, the stream guard, and the installing methods keeping the old client
// when they fail.
#include "core/app/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/app/methods.h"
#include "core/diag.h"
#include "tests/support/http_stub.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::app {
namespace {

// The error text of a call, or "" when it answered a value.
std::string error_of(const CommandResult& r) { return r.ok() ? "" : r.error(); }

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override { diag::clear_for_tests(); }
  void TearDown() override { diag::clear_for_tests(); }

  void sign_in() { core.client.emplace(test::offline_client(dir / "mine")); }

  test::TempDir dir;
  AppCore core{dir / "profile"};
};

TEST_F(Dispatch, NamesMatchByteForByteAndUnknownOnesAreQuotedWithEscapes) {
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"Me", "unknown command \"Me\""},
      {"ME", "unknown command \"ME\""},
      {" me", "unknown command \" me\""},
      {"me ", "unknown command \"me \""},
      {"", "unknown command \"\""},
      {"m\"e", "unknown command \"m\\\"e\""},
      {"a\\b", "unknown command \"a\\\\b\""},
      {"a\nb", "unknown command \"a\\nb\""},
      {std::string("m\0e", 3), "unknown command \"m\\u{0}e\""},
  };
  for (const Case& c : cases) {
    const CommandResult r = dispatch(core, c.name, Json::object());
    EXPECT_EQ(error_of(r), c.error) << "name " << quoted(c.name);
    EXPECT_FALSE(has_method(c.name)) << quoted(c.name);
  }
  EXPECT_TRUE(has_method("me"));
  const CommandResult me = dispatch(core, "me", Json::object());
  ASSERT_TRUE(me.ok());
  EXPECT_TRUE(me.value().is_null());
}

// Every name in the table once, 2 to 24 characters, each a method the frame can reach.
TEST_F(Dispatch, TheTableHoldsEachNameOnceWithinTheNameLengths) {
  std::set<std::string_view> seen;
  for (auto group : {account_methods(), chat_methods(), contact_methods(), group_methods(),
                     stream_methods(), draft_methods(), file_methods()}) {
    for (const Method& m : group) {
      EXPECT_TRUE(seen.insert(m.name).second) << m.name << " twice";
      EXPECT_GE(m.name.size(), 2u) << m.name;
      EXPECT_LE(m.name.size(), 24u) << m.name;
      EXPECT_NE(m.handler, nullptr) << m.name;
      EXPECT_TRUE(has_method(m.name)) << m.name;
    }
  }
  EXPECT_EQ(account_methods().size(), 29u);
}

// Arguments that aren't an object behave like {}: each method's first required argument is
// reported, or "not signed in" where that check comes first, whatever the shape.
TEST_F(Dispatch, ArgumentsThatAreNoObjectBehaveLikeAnEmptyOne) {
  struct Case {
    const char* method;
    std::string error;
  } cases[] = {
      {"register", "missing argument \"server\""},
      {"recover", "missing argument \"server\""},
      {"import_profile", "missing argument \"path\""},
      {"begin_link", "missing argument \"server\""},
      {"confirm_link", "missing argument \"code\""},
      {"start_approval", "missing argument \"code\""},
      {"remove_device", "missing argument \"key\""},
      {"passphrase_strength", "missing argument \"passphrase\""},
      {"move_to", "missing argument \"server\""},
      {"devices", "not signed in"},
      {"account", "not signed in"},
      {"set_settings", "not signed in"},
      {"enable_backup", "not signed in"},
      {"restore_backup", "not signed in"},
      {"finish_approval", "no approval in progress"},
  };
  const Json shapes[] = {Json::object(), Json::array(), Json("server"),
                         Json(7),        Json(nullptr), Json::array({"server", "name"})};
  for (const Case& c : cases)
    for (const Json& args : shapes)
      EXPECT_EQ(error_of(dispatch(core, c.method, args)), c.error)
          << c.method << " with args " << args.dump();
}

// Each row reads its arguments and tests the signed-in state in its own order, so on a
// signed-out core the first missing argument may come before "not signed in" or after it.
TEST_F(Dispatch, SignedOutEachMethodChecksInItsOwnOrder) {
  struct Case {
    const char* method;
    Json args;
    std::string error;
  } cases[] = {
      // Arguments first.
      {"register", {{"server", "http://127.0.0.1:9"}}, "missing argument \"name\""},
      {"register", {{"server", 5}, {"name", "ann"}}, "missing argument \"server\""},
      {"recover", {{"server", "s"}, {"handle", "h"}}, "missing argument \"words\""},
      {"begin_link", {{"server", "s"}}, "missing argument \"handle\""},
      {"start_approval", {{"code", "c"}}, "missing argument \"name\""},
      {"start_approval", {{"code", "c"}, {"name", "n"}}, "not signed in"},
      {"remove_device", {{"key", "not hex at all"}}, "not signed in"},
      {"move_to", {{"server", "s"}}, "missing argument \"name\""},
      {"move_to", {{"server", "s"}, {"name", "n"}, {"invite", 3}}, "not signed in"},
      {"set_settings",
       {{"settings", 9007199254740992}},
       "json: integer outside \u00b1(2^53 \u2212 1)"},
      {"restore_backup", {{"passphrase", "p"}}, "not signed in"},
      // Signed in first.
      {"enable_backup", Json::object(), "not signed in"},
      {"change_backup_passphrase", Json::object(), "not signed in"},
      {"protect_account_key", Json::object(), "not signed in"},
      {"resign", Json::object(), "not signed in"},
      {"disable_backup", Json::object(), "not signed in"},
      {"backup_now", Json::object(), "not signed in"},
      {"resign_summary", Json::object(), "not signed in"},
      {"own_chain", Json::object(), "not signed in"},
      {"devices", Json::object(), "not signed in"},
      {"account", Json::object(), "not signed in"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(dispatch(core, c.method, c.args)), c.error)
        << c.method << " " << c.args.dump();
}

TEST_F(Dispatch, SignedOutAnswers) {
  struct Case {
    const char* method;
    Json args;
    Json answer;
  } cases[] = {
      {"me", Json::object(), nullptr},
      {"open_error", Json::object(), nullptr},
      {"sync", Json::object(), Json::array()},
      {"chats", Json::object(), Json::array()},
      {"history", {{"chat", "d:x"}}, Json::array()},
      {"history_page",
       {{"chat", "d:x"}, {"end", 4}, {"limit", 2}},
       {{"messages", Json::array()}, {"start", 0}, {"total", 0}}},
      {"drafts", Json::object(), Json::object()},
      {"pending_link", Json::object(), nullptr},
      {"cancel_link", Json::object(), nullptr},
      {"cancel_approval", Json::object(), nullptr},
  };
  for (const Case& c : cases) {
    const CommandResult r = dispatch(core, c.method, c.args);
    ASSERT_TRUE(r.ok()) << c.method << ": " << r.error();
    EXPECT_EQ(r.value().dump(), c.answer.dump()) << c.method;
  }
  EXPECT_FALSE(core.client);

  // The arguments still come first where the row reads them first.
  struct Refused {
    const char* method;
    Json args;
    std::string error;
  } refused[] = {
      {"history", Json::object(), "missing argument \"chat\""},
      {"history_page", Json::array(), "missing argument \"chat\""},
      {"send", Json::object(), "missing argument \"chat\""},
      {"send", {{"chat", "d:x"}}, "missing argument \"text\""},
      {"send", {{"chat", "d:x"}, {"text", "hi"}}, "not signed in"},
  };
  for (const Refused& c : refused)
    EXPECT_EQ(error_of(dispatch(core, c.method, c.args)), c.error) << c.method << c.args.dump();
}

TEST_F(Dispatch, PassphraseMethodsWorkSignedOut) {
  const CommandResult suggested = dispatch(core, "suggest_passphrase", Json::object());
  ASSERT_TRUE(suggested.ok()) << suggested.error();
  ASSERT_TRUE(suggested.value().is_string());
  const std::string words = suggested.value().get<std::string>();
  EXPECT_EQ(std::count(words.begin(), words.end(), ' '), 5) << words;

  for (const std::string& p : {std::string(""), std::string("password"), words}) {
    const CommandResult r = dispatch(core, "passphrase_strength", {{"passphrase", p}});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r.value().is_number_integer()) << r.value().dump();
    EXPECT_GE(r.value().get<int>(), 0);
    EXPECT_LE(r.value().get<int>(), 4);
  }
  EXPECT_EQ(dispatch(core, "passphrase_strength", {{"passphrase", words}}).value(), 4);
}

// Signed in, the account's own handle makes a passphrase built on it weak.
TEST_F(Dispatch, PassphraseStrengthCountsTheHandleAsEasyToGuess) {
  AppCore other{dir / "other"};
  other.client.emplace(test::offline_client(dir / "o", "zyxwvutsrqponm.hs1.test"));
  const Json args = {{"passphrase", "zyxwvutsrqponm.hs1.test"}};
  const int signed_out = dispatch(core, "passphrase_strength", args).value().get<int>();
  const int signed_in = dispatch(other, "passphrase_strength", args).value().get<int>();
  EXPECT_LT(signed_in, signed_out);
}

TEST_F(Dispatch, RemoveDeviceReadsTheKeyAsHexOf32Bytes) {
  sign_in();
  const std::string own = [&] {
    std::string hex;
    static constexpr char digits[] = "0123456789ABCDEF";
    for (std::uint8_t b : core.client->device_key) {
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    return hex;
  }();
  struct Case {
    const char* name;
    std::string key;
    std::string error;
  } cases[] = {
      {"62 digits", std::string(62, 'a'), "bad device key"},
      {"66 digits", std::string(66, '0'), "bad device key"},
      {"empty", "", "bad device key"},
      {"an odd count", std::string(63, 'a'), "hex: odd number of digits"},
      {"not hex", std::string(62, 'a') + "zz", "hex: not a hexadecimal digit"},
      {"this device, upper case", own, "this device can't remove itself"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(dispatch(core, "remove_device", {{"key", c.key}})), c.error) << c.name;
}

TEST_F(Dispatch, AnApprovalEndsOnCancelAndOutlivesAFinishThatFails) {
  const client::devices::PendingApproval pending{"Laptop", "ABCD-EFGH", {}, std::nullopt};

  core.approval = pending;
  EXPECT_TRUE(dispatch(core, "cancel_approval", Json::object()).value().is_null());
  EXPECT_FALSE(core.approval);
  EXPECT_EQ(error_of(dispatch(core, "finish_approval", Json::object())), "no approval in progress");

  // Signed out, finishing fails and the approval waits for the next ask.
  core.approval = pending;
  EXPECT_EQ(error_of(dispatch(core, "finish_approval", Json::object())), "not signed in");
  ASSERT_TRUE(core.approval);
  EXPECT_EQ(core.approval->code, pending.code);

  // The handler's failure (no server to ask) keeps it too: the interface asks again in two
  // seconds, and a server that didn't answer once mustn't make the user start over.
  sign_in();
  EXPECT_NE(error_of(dispatch(core, "finish_approval", Json::object())), "");
  ASSERT_TRUE(core.approval);
  EXPECT_EQ(core.approval->name, pending.name);
}

// A method that would install a client and fails leaves the signed-in one in place.
TEST_F(Dispatch, InstallingMethodsThatFailKeepTheOldClient) {
  sign_in();
  const std::string id = core.client->id;
  struct Case {
    const char* method;
    Json args;
  } cases[] = {
      {"register", {{"server", "http://127.0.0.1:9"}, {"name", "ann"}}},
      {"register", {{"name", "ann"}}},
      {"recover",
       {{"server", "http://127.0.0.1:9"}, {"handle", "ann.hs1.test"}, {"words", "a b c"}}},
      {"import_profile", {{"path", (dir / "nothing here").string()}}},
      {"finish_link", Json::object()},
  };
  for (const Case& c : cases) {
    const CommandResult r = dispatch(core, c.method, c.args);
    EXPECT_FALSE(r.ok()) << c.method;
    ASSERT_TRUE(core.client) << c.method;
    EXPECT_EQ(core.client->id, id) << c.method;
  }
}

// "~/" is the home folder: HOME, else USERPROFILE, else the method fails. The refusal of a
// folder without a profile names the path the rule made.
TEST_F(Dispatch, ImportProfileFindsTheHomeFolder) {
  struct Env {
    const char* name;
    std::optional<std::string> saved;
  } env[] = {{"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}};
  for (Env& e : env)
    if (const char* v = std::getenv(e.name)) e.saved = v;

  const std::string h = (dir / "h").string(), up = (dir / "up").string();
  const std::string none = " doesn't contain a Corvane profile (no state.json)";
  struct Case {
    const char* name;
    std::optional<std::string> home, userprofile;
    std::string path, error;
  } cases[] = {
      {"neither set", std::nullopt, std::nullopt, " ~/old\t",
       "no home folder: neither HOME nor USERPROFILE is set"},
      {"both empty", "", "", "~/old", "no home folder: neither HOME nor USERPROFILE is set"},
      {"HOME first", h, up, "  ~/old ", h + "/old" + none},
      {"USERPROFILE without HOME", std::nullopt, up, "~/old", up + "/old" + none},
      {"USERPROFILE when HOME is empty", "", up, "~/a/b", up + "/a/b" + none},
      {"no home needed without ~/", std::nullopt, std::nullopt, " ~old ", "~old" + none},
      {"a plain path", std::nullopt, std::nullopt, h + "/x", h + "/x" + none},
  };
  for (const Case& c : cases) {
    c.home ? ::setenv("HOME", c.home->c_str(), 1) : ::unsetenv("HOME");
    c.userprofile ? ::setenv("USERPROFILE", c.userprofile->c_str(), 1) : ::unsetenv("USERPROFILE");
    EXPECT_EQ(error_of(dispatch(core, "import_profile", {{"path", c.path}})), c.error) << c.name;
    EXPECT_FALSE(core.client) << c.name;
  }
  for (Env& e : env) e.saved ? ::setenv(e.name, e.saved->c_str(), 1) : ::unsetenv(e.name);
}

TEST_F(Dispatch, TheStreamGuardRefusesAnotherAccountsCallsAndLogsTheMethod) {
  const std::string refused = "that stream belongs to another account";
  const std::string line = "stream: ignored stream_items meant for another account";
  auto guard = [&](const Json& args) {
    try {
      stream_guard(core, "stream_items", args);
      return std::string();
    } catch (const Error& e) {
      return e.message();
    }
  };
  // Signed out: any account named is another account's; none named passes.
  EXPECT_EQ(guard({{"account", "qd:aaaaaaaaaaaaaaaaaaaaaaaa"}}), refused);
  EXPECT_NE(diag::dump().find(line), std::string::npos) << diag::dump();
  diag::clear_for_tests();
  EXPECT_EQ(guard(Json::object()), "");
  EXPECT_EQ(guard(Json::array({"account"})), "");
  EXPECT_EQ(diag::dump(), "");

  sign_in();
  struct Case {
    const char* name;
    Json args;
    std::string error;
  } cases[] = {
      {"this account", {{"account", core.client->id}}, ""},
      {"no account", {{"items", Json::array()}}, ""},
      {"an account that isn't text", {{"account", 5}}, ""},
      {"a null account", {{"account", nullptr}}, ""},
      {"another account", {{"account", test::fresh_identity_id()}}, refused},
      {"this account with a blank", {{"account", core.client->id + " "}}, refused},
      {"the empty text", {{"account", ""}}, refused},
  };
  for (const Case& c : cases) {
    diag::clear_for_tests();
    EXPECT_EQ(guard(c.args), c.error) << c.name;
    EXPECT_EQ(diag::dump().find(line) != std::string::npos, !c.error.empty()) << c.name;
  }
}

// Through the dispatcher the guard runs before the method looks at anything else: signed out,
// a call meant for an account is refused with the guard's text, not "not signed in".
TEST_F(Dispatch, TheStreamMethodsAreGuardedBeforeTheirArguments) {
  const std::string refused = "that stream belongs to another account";
  for (const char* method : {"stream_items", "stream_state", "presence_frame", "resume_presence"}) {
    diag::clear_for_tests();
    EXPECT_EQ(error_of(dispatch(core, method, {{"account", test::fresh_identity_id()}})), refused)
        << method;
    EXPECT_NE(
        diag::dump().find("stream: ignored " + std::string(method) + " meant for another account"),
        std::string::npos)
        << method << ": " << diag::dump();
  }
  sign_in();
  const Json other = {{"account", test::fresh_identity_id()}, {"items", Json::array()}};
  EXPECT_EQ(error_of(dispatch(core, "stream_items", other)), refused);
  // The same call without `account` goes on to the method itself (which has no server here).
  diag::clear_for_tests();
  EXPECT_NE(error_of(dispatch(core, "stream_items", {{"items", Json::array()}})), refused);
  EXPECT_EQ(diag::dump().find("stream: ignored"), std::string::npos);
}

// `register` takes the core's cancel out as it starts, and honours it: one set before it runs
// gives the registration up before anything reaches the server, and the next `register` runs
// without it.
TEST_F(Dispatch, RegisterTakesTheCoresCancelOut) {
  test::HttpStub server;
  const Json args = {{"server", server.url()}, {"name", "ann"}, {"invite", ""}};
  auto cancel = std::make_shared<api::Cancel>();
  cancel->set();
  core.sign_up_cancel = cancel;
  EXPECT_EQ(error_of(dispatch(core, "register", args)), "fetching the server document: cancelled");
  EXPECT_FALSE(core.sign_up_cancel);
  EXPECT_TRUE(server.requests().empty());

  // The stub has no answers: this one reaches the server and fails there instead.
  EXPECT_NE(error_of(dispatch(core, "register", args)), "fetching the server document: cancelled");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(core.client);
}

}  // namespace
}  // namespace corvane::app
