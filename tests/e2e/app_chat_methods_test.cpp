// The conversation view's methods through the dispatcher, between two accounts on a real
// homeserver: what each row reads, the order of its refusals, what it does and the shape of
// what it answers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/app/dispatch.h"
#include "core/app/files.h"
#include "core/client/groups/create.h"
#include "core/client/signin.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/inbox.h"
#include "tests/support/png.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

const std::string thumbs = "\xF0\x9F\x91\x8D";

std::string b64(std::string_view text) {
  const Bytes bytes(text.begin(), text.end());
  return encode_file_data(bytes);
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// How many reports the server keeps for its admins.
int stored_reports(const fs::path& db_file) {
  sqlite3* db = nullptr;
  int count = -1;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM reports", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      count = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return count;
}

Json call(AppCore& core, std::string_view method, const Json& args) {
  const CommandResult r = dispatch(core, method, args);
  if (!r.ok()) throw std::runtime_error(std::string(method) + ": " + r.error());
  return r.value();
}

std::string refusal(AppCore& core, std::string_view method, const Json& args) {
  const CommandResult r = dispatch(core, method, args);
  return r.ok() ? "(answered " + r.value().dump() + ")" : r.error();
}

// Rows refused on a signed-out core, in the order each reads its arguments and checks.
TEST(AppChatMethodsSignedOut, AnswerEmptyOrRefuseAfterTheirArguments) {
  test::TempDir dir;
  AppCore core(dir.path());
  EXPECT_EQ(call(core, "chats", Json::object()), Json::array());
  EXPECT_EQ(call(core, "history", {{"chat", "d:x"}}), Json::array());
  EXPECT_EQ(call(core, "history_page", {{"chat", "d:x"}, {"limit", 5}}),
            (Json{{"messages", Json::array()}, {"start", 0}, {"total", 0}}));

  const std::string bad = "not base64!";
  const struct {
    std::string method;
    Json args;
    std::string error;
  } cases[] = {
      {"history", Json::array(), "missing argument \"chat\""},
      {"history_page", Json("d:x"), "missing argument \"chat\""},
      {"mark_seen", {{"chat", "d:x"}}, "not signed in"},
      {"mark_read", Json::object(), "missing argument \"chat\""},
      {"mark_read", {{"chat", "d:x"}}, "not signed in"},
      {"send", {{"chat", "d:x"}}, "missing argument \"text\""},
      {"send", {{"text", "hi"}}, "missing argument \"chat\""},
      {"send", {{"chat", "d:x"}, {"text", "hi"}}, "not signed in"},
      {"send",
       {{"chat", "d:x"},
        {"text", "hi"},
        {"preview", {{"image", {{"mime", "image/png"}, {"data", bad}}}}}},
       "bad file data"},
      {"send_files", {{"chat", "d:x"}}, "missing argument \"files\""},
      {"send_files", {{"chat", "d:x"}, {"files", Json::array({{{"data", bad}}})}}, "bad file data"},
      {"send_files", {{"chat", "d:x"}, {"files", Json::array()}}, "not signed in"},
      {"edit", {{"chat", "d:x"}, {"target", "m"}}, "missing argument \"text\""},
      {"edit", {{"chat", "d:x"}, {"target", "m"}, {"text", "t"}}, "not signed in"},
      {"delete", {{"chat", "d:x"}}, "missing argument \"target\""},
      {"delete", {{"chat", "d:x"}, {"target", "m"}}, "not signed in"},
      {"react", {{"chat", "d:x"}, {"target", "m"}}, "missing argument \"emoji\""},
      {"react", {{"chat", "d:x"}, {"target", "m"}, {"emoji", thumbs}}, "not signed in"},
      {"typing", {{"chat", "d:x"}}, "not signed in"},
      {"preview_image", {{"chat", "d:x"}}, "missing argument \"msg\""},
      {"preview_image", {{"chat", "d:x"}, {"msg", "m"}}, "not signed in"},
      {"file_data", {{"chat", "d:x"}, {"msg", "m"}, {"index", 2}}, "not signed in"},
      {"save_file", {{"msg", "m"}}, "missing argument \"chat\""},
      {"save_file", {{"chat", "d:x"}, {"msg", "m"}}, "not signed in"},
      {"set_nickname", {{"chat", "d:x"}}, "missing argument \"name\""},
      {"set_nickname", {{"chat", "g:x"}, {"name", "N"}}, "nicknames are for contacts"},
      {"set_nickname", {{"chat", "d:x"}, {"name", "N"}}, "not signed in"},
      {"set_receipts", {{"chat", "d:x"}}, "missing argument \"on\""},
      {"set_receipts", {{"chat", "d:x"}, {"on", "yes"}}, "missing argument \"on\""},
      {"set_receipts", {{"chat", "d:x"}, {"on", true}}, "not signed in"},
      {"set_ask_receipts", {{"chat", "d:x"}}, "not signed in"},
      // The check stands between `forward` and `reason`.
      {"report", {{"chat", "d:x"}}, "not signed in"},
      {"report", Json::object(), "missing argument \"chat\""},
      {"restart_chat", {{"chat", "d:x"}}, "not signed in"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(core, c.method, c.args), c.error) << c.method << " " << c.args.dump();
}

// Ann and Bob, contacts with a direct chat, each on a core of their own.
class AppChatMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    client::Registration reg =
        client::register_account(dir / "ann", server.url(), "ann", std::nullopt);
    ann.client.emplace(std::move(reg.client));
    std::vector<client::Client> bobs = test::multi_device(server, dir.path(), "bob", 1);
    bob.client.emplace(std::move(bobs[0]));
    test::become_contacts(*ann.client, *bob.client);
    ann_key = "d:" + bob.client->id;
    bob_key = "d:" + ann.client->id;
  }

  // Both devices take what is waiting for them, through the real inbox pass.
  void sync() { test::sync_until_quiet({&*ann.client, &*bob.client}); }

  // The id of the newest message of the chat.
  std::string newest(AppCore& core, const std::string& key) {
    return core.client->chats.at(key).messages.back().id;
  }

  test::TempDir dir;
  test::RunningServer server{{"--name", "hs1.test", "--db", (dir / "data.db").string()}};
  AppCore ann{dir / "ann"};
  AppCore bob{dir / "bob0"};
  std::string ann_key, bob_key;
};

TEST_F(AppChatMethods, AConversationThroughTheRows) {
  EXPECT_EQ(call(ann, "send", {{"chat", ann_key}, {"text", "hello bob"}, {"reply", 3}}), nullptr);
  sync();

  const Json history = call(bob, "history", {{"chat", bob_key}});
  ASSERT_TRUE(history.is_array());
  const Json& hello = history.back();
  EXPECT_EQ(keys_of(hello),
            (std::vector<std::string>{"add_state", "add_who", "asked_receipt", "body", "deleted",
                                      "edited", "files", "from", "from_handle", "id", "outgoing",
                                      "previews", "reactions", "read_by", "reply", "reportable",
                                      "send_error", "send_state", "system", "ts", "unsupported"}));
  EXPECT_EQ(hello["body"], "hello bob");
  EXPECT_EQ(hello["send_state"], "sent");
  EXPECT_EQ(hello["send_error"], "");
  EXPECT_EQ(hello["outgoing"], false);
  const std::string id = hello["id"];

  const Json chats = call(bob, "chats", Json::object());
  ASSERT_TRUE(chats.is_array());
  const auto row = std::find_if(chats.begin(), chats.end(),
                                [&](const Json& c) { return c.value("chat", "") == bob_key; });
  ASSERT_NE(row, chats.end());
  EXPECT_EQ((*row)["last"]["body"], "hello bob");

  // Bob answers, reacts, marks it seen and read, types, and takes back a slip.
  EXPECT_EQ(call(bob, "mark_seen", {{"chat", bob_key}}), nullptr);
  EXPECT_EQ(bob.client->chats.at(bob_key).seen, bob.client->chats.at(bob_key).messages.size());
  EXPECT_EQ(call(bob, "react", {{"chat", bob_key}, {"target", id}, {"emoji", thumbs}}), nullptr);
  EXPECT_EQ(call(bob, "send", {{"chat", bob_key}, {"text", "hi ann"}, {"reply", id}}), nullptr);
  EXPECT_EQ(call(bob, "send", {{"chat", bob_key}, {"text", "oops"}}), nullptr);
  EXPECT_EQ(call(bob, "delete", {{"chat", bob_key}, {"target", newest(bob, bob_key)}}), nullptr);
  EXPECT_EQ(call(bob, "typing", {{"chat", bob_key}, {"on", true}}), nullptr);
  EXPECT_EQ(call(bob, "mark_read", {{"chat", bob_key}}), nullptr);
  sync();

  EXPECT_EQ(call(ann, "edit", {{"chat", ann_key}, {"target", id}, {"text", "hello, bob"}}),
            nullptr);
  // Taking a reaction back is the same row with `remove`.
  EXPECT_EQ(
      call(bob, "react", {{"chat", bob_key}, {"target", id}, {"emoji", thumbs}, {"remove", true}}),
      nullptr);
  sync();
  EXPECT_EQ(test::bodies(*bob.client, bob_key),
            (std::vector<std::string>{"hello, bob (edited)", "hi ann", " (deleted)"}));
  const Json ann_side = call(ann, "history", {{"chat", ann_key}});
  const auto by_id = [&](const Json& list, const std::string& want) {
    for (const Json& m : list)
      if (m["id"] == want) return m;
    return Json();
  };
  EXPECT_EQ(by_id(ann_side, id)["reactions"], Json::array());
  EXPECT_EQ(by_id(ann_side, id)["body"], "hello, bob");

  // Receipts: sending them is asked with a required `on`; asking for them defaults to off.
  EXPECT_EQ(refusal(ann, "set_receipts", {{"chat", ann_key}}), "missing argument \"on\"");
  EXPECT_EQ(call(ann, "set_receipts", {{"chat", ann_key}, {"on", true}}), nullptr);
  EXPECT_EQ(ann.client->chats.at(ann_key).send_receipts, true);
  EXPECT_EQ(call(ann, "set_ask_receipts", {{"chat", ann_key}, {"on", true}}), nullptr);
  EXPECT_TRUE(ann.client->chats.at(ann_key).ask_receipts);
  EXPECT_EQ(call(ann, "set_ask_receipts", {{"chat", ann_key}}), nullptr);
  EXPECT_FALSE(ann.client->chats.at(ann_key).ask_receipts);
}

TEST_F(AppChatMethods, HistoryPagesNeverReachOutsideTheChat) {
  for (int i = 1; i <= 5; ++i)
    call(ann, "send", {{"chat", ann_key}, {"text", "line " + std::to_string(i)}});
  const std::uint64_t total = ann.client->chats.at(ann_key).messages.size();
  ASSERT_GE(total, 5u);
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string name;
    Json args;
    std::uint64_t start, count;
  };
  const std::vector<Case> cases = {
      {"neither", {}, 0, total},
      {"limit 0 gives one", {{"limit", 0}}, total - 1, 1},
      {"limit 2", {{"limit", 2}}, total - 2, 2},
      {"limit 5000 is at most 1000", {{"limit", 5000}}, 0, total},
      {"the largest limit", {{"limit", huge}}, 0, total},
      {"limit -3 is the default", {{"limit", -3}}, 0, total},
      {"limit 2.5 is the default", {{"limit", 2.5}}, 0, total},
      {"limit 2.0 is two", {{"limit", 2.0}}, total - 2, 2},
      {"end -1 is absent", {{"end", -1}, {"limit", 1}}, total - 1, 1},
      {"end 0 is before everything", {{"end", 0}}, 0, 0},
      {"end 0 with limit 0", {{"end", 0}, {"limit", 0}}, 0, 0},
      {"end 2 limit 1", {{"end", 2}, {"limit", 1}}, 1, 1},
      {"limit beyond end", {{"end", 1}, {"limit", 1000}}, 0, 1},
      {"end beyond the total", {{"end", total + 50}, {"limit", 2}}, total - 2, 2},
      {"the largest end", {{"end", huge}, {"limit", 1}}, total - 1, 1},
      {"the largest end and limit", {{"end", huge}, {"limit", huge}}, 0, total},
      {"an end no count holds", {{"end", 1e300}, {"limit", 1}}, total - 1, 1},
  };
  for (const Case& c : cases) {
    Json args = c.args.is_null() ? Json::object() : c.args;
    args["chat"] = ann_key;
    const Json page = call(ann, "history_page", args);
    EXPECT_EQ(keys_of(page), (std::vector<std::string>{"messages", "start", "total"})) << c.name;
    EXPECT_EQ(page["start"], c.start) << c.name;
    EXPECT_EQ(page["total"], total) << c.name;
    EXPECT_EQ(page["messages"].size(), c.count) << c.name;
    if (c.count > 0) {
      EXPECT_EQ(page["messages"].back()["body"],
                ann.client->chats.at(ann_key).messages[c.start + c.count - 1].body)
          << c.name;
    }
  }
  // A chat that doesn't exist is an empty page of nothing.
  EXPECT_EQ(call(ann, "history_page", {{"chat", "d:nobody"}}),
            (Json{{"messages", Json::array()}, {"start", 0}, {"total", 0}}));
}

TEST_F(AppChatMethods, PreviewsAndFilesTravelAsStandardBase64) {
  const std::string png(test::one_pixel_png.begin(), test::one_pixel_png.end());
  const auto with_picture = [&](const std::string& mime, const std::string& data) {
    return Json{{"chat", ann_key},
                {"text", "see https://news.example/a"},
                {"preview",
                 {{"url", "https://news.example/a"},
                  {"title", "A page"},
                  {"image", {{"mime", mime}, {"data", data}}}}}};
  };
  const std::size_t before = ann.client->chats.at(ann_key).messages.size();
  EXPECT_EQ(refusal(ann, "send", with_picture("image/png", "@@@@")), "bad file data");
  EXPECT_EQ(ann.client->chats.at(ann_key).messages.size(), before);

  call(ann, "send", with_picture("image/png", b64(png)));
  sync();
  const std::string with_png = newest(bob, bob_key);
  const Json picture = call(bob, "preview_image", {{"chat", bob_key}, {"msg", with_png}});
  EXPECT_EQ(picture, (Json{{"data", b64(png)}, {"mime", "image/png"}}));

  // A picture of a type that isn't shown goes unsent; the preview itself still goes.
  call(ann, "send", with_picture("image/svg+xml", b64(png)));
  sync();
  const std::string with_svg = newest(bob, bob_key);
  EXPECT_EQ(bob.client->chats.at(bob_key).messages.back().previews.size(), 1u);
  EXPECT_EQ(refusal(bob, "preview_image", {{"chat", bob_key}, {"msg", with_svg}}),
            "no such picture");

  // One bad element sends nothing at all, not even the good ones before it.
  const Json good = {{"data", b64("first file")}, {"mime", "text/plain"}};
  const std::size_t sent = ann.client->chats.at(ann_key).messages.size();
  EXPECT_EQ(refusal(ann, "send_files",
                    {{"chat", ann_key}, {"files", Json::array({good, {{"data", "!"}}})}}),
            "bad file data");
  EXPECT_EQ(ann.client->chats.at(ann_key).messages.size(), sent);

  // A file without a name is called "file".
  EXPECT_EQ(call(ann, "send_files", {{"chat", ann_key}, {"files", Json::array({good})}}), nullptr);
  sync();
  const std::string with_file = newest(bob, bob_key);
  for (const Json& index : {Json(0), Json(-1), Json(1.5), Json("1")}) {
    const Json file =
        call(bob, "file_data", {{"chat", bob_key}, {"msg", with_file}, {"index", index}});
    EXPECT_EQ(file, (Json{{"data", b64("first file")}, {"mime", "text/plain"}, {"name", "file"}}))
        << index.dump();
  }
  EXPECT_EQ(refusal(bob, "file_data", {{"chat", bob_key}, {"msg", with_file}, {"index", 1}}),
            "no such file");
}

TEST_F(AppChatMethods, SaveFileWritesOnlyWhereTheShellChose) {
  call(ann, "send_files",
       {{"chat", ann_key},
        {"files", Json::array({{{"name", "notes.txt"}, {"data", b64("the notes")}}})}});
  sync();
  const std::string msg = newest(bob, bob_key);
  const fs::path page_pick = dir / "page-picked.txt";
  const Json args = {{"chat", bob_key}, {"msg", msg}, {"to", page_pick.string()}};

  // Nothing chosen in the dialog: the page's `to` doesn't stand in for a choice.
  EXPECT_EQ(refusal(bob, "save_file", args),
            "choose where to save the file in the save dialog first");
  EXPECT_FALSE(fs::exists(page_pick));

  const fs::path chosen = dir / "chosen.txt";
  bob.save_target = chosen;
  EXPECT_EQ(call(bob, "save_file", args), chosen.string());
  EXPECT_EQ(read_all(chosen), "the notes");
  EXPECT_FALSE(fs::exists(page_pick));
  // The choice was for one save.
  EXPECT_FALSE(bob.save_target.has_value());
  EXPECT_EQ(refusal(bob, "save_file", args),
            "choose where to save the file in the save dialog first");

  // A choice is used up by a save that fails too.
  bob.save_target = chosen;
  EXPECT_EQ(refusal(bob, "save_file", {{"chat", bob_key}}), "missing argument \"msg\"");
  EXPECT_FALSE(bob.save_target.has_value());

  // An empty choice is the Downloads folder under a free name.
  const char* home = std::getenv("HOME");
  const std::optional<std::string> saved_home =
      home ? std::optional<std::string>(home) : std::nullopt;
  ::setenv("HOME", (dir / "home").c_str(), 1);
  bob.save_target = fs::path();
  const Json first = call(bob, "save_file", args);
  bob.save_target = fs::path();
  const Json second = call(bob, "save_file", {{"chat", bob_key}, {"msg", msg}, {"index", -1}});
  if (saved_home)
    ::setenv("HOME", saved_home->c_str(), 1);
  else
    ::unsetenv("HOME");
  EXPECT_EQ(first, (dir / "home" / "Downloads" / "notes.txt").string());
  EXPECT_EQ(second, (dir / "home" / "Downloads" / "notes (1).txt").string());
  EXPECT_EQ(read_all(second.get<std::string>()), "the notes");
  EXPECT_FALSE(fs::exists(page_pick));
}

TEST_F(AppChatMethods, NicknamesRestartsAndAReportThatBlocks) {
  EXPECT_EQ(call(ann, "set_nickname", {{"chat", ann_key}, {"name", " Bobby "}}), nullptr);
  EXPECT_EQ(ann.client->account.nicknames.at(bob.client->id), "Bobby");
  EXPECT_EQ(refusal(ann, "set_nickname", {{"chat", "g:abc"}, {"name", "x"}}),
            "nicknames are for contacts");

  const std::optional<Bytes> old_group = ann.client->chats.at(ann_key).group;
  EXPECT_EQ(call(ann, "restart_chat", {{"chat", ann_key}}), nullptr);
  EXPECT_NE(ann.client->chats.at(ann_key).group, old_group);
  sync();

  EXPECT_EQ(call(bob, "send", {{"chat", bob_key}, {"text", "buy cheap watches"}}), nullptr);
  sync();
  const std::string spam = newest(ann, ann_key);
  const Json report = {{"chat", ann_key}, {"msgs", Json::array({spam, 7})}, {"who", ""}};
  EXPECT_EQ(refusal(ann, "report", report), "missing argument \"reason\"");
  Json blocking = report;
  blocking["reason"] = "spam";
  blocking["block"] = true;
  EXPECT_EQ(stored_reports(dir / "data.db"), 0);
  EXPECT_EQ(call(ann, "report", blocking), nullptr);
  EXPECT_EQ(stored_reports(dir / "data.db"), 1);
  EXPECT_EQ(ann.client->peers.at(bob.client->id).state, client::PeerState::blocked);
  EXPECT_FALSE(ann.client->chats.contains(ann_key));
}

// Blocking needs a direct chat; in a group the report still goes out first.
TEST_F(AppChatMethods, AReportInAGroupIsSentBeforeTheBlockIsRefused) {
  const std::string group = client::groups::create_group(*ann.client, "Club", {bob.client->id});
  sync();
  ASSERT_TRUE(bob.client->chats.contains(group));
  EXPECT_EQ(call(bob, "send", {{"chat", group}, {"text", "spam in the club"}}), nullptr);
  sync();
  const Json args = {{"chat", group},
                     {"msgs", Json::array({newest(ann, group)})},
                     {"reason", "spam"},
                     {"block", true}};
  EXPECT_EQ(refusal(ann, "report", args), "that's not a chat with one contact");
  EXPECT_EQ(stored_reports(dir / "data.db"), 1);
  EXPECT_EQ(ann.client->peers.at(bob.client->id).state, client::PeerState::contact);
}

}  // namespace
}  // namespace corvane::app
