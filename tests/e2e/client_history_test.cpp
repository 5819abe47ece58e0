// History between devices and reports with proof: Ann talks with Bob in their direct chat on
// her first device, carries the history to her second device, which never saw the chat, and
// reports Bob with the messages he signed.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/client/content/content.h"
#include "core/client/history/history.h"
#include "core/client/history/media.h"
#include "core/client/inbox.h"
#include "core/client/media/media.h"
#include "core/client/media/reports.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::client {
namespace {

using json::JsonValue;
namespace fs = std::filesystem;

const std::string thumbs = "\xF0\x9F\x91\x8D";

using test::error_of;

// What a message says to the user, without the delivery details only the receiving device has.
std::string view(const Message& m) {
  std::string out = m.id + "|" + m.from + "|" + (m.out ? "out" : "in") + "|" + m.body + "|" +
                    std::to_string(m.ts) + "|reply " + m.reply;
  if (m.edited) out += "|edited";
  if (m.deleted) out += "|deleted";
  for (const auto& [emoji, who] : m.reactions)
    for (const auto& id : who) out += "|" + emoji + " " + id;
  return out;
}

std::vector<std::string> views(const Client& c, const std::string& key) {
  std::vector<std::string> out;
  for (const Message& m : c.chats.at(key).messages)
    if (!m.system) out.push_back(view(m));
  return out;
}

std::vector<std::string> alerts(const Client& c) {
  std::vector<std::string> out;
  for (const auto& e : c.events)
    if (auto* a = std::get_if<event::AccountAlert>(&e)) out.push_back(a->level + ": " + a->text);
  return out;
}

struct StoredReport {
  std::string reporter, reported;
  JsonValue report;
};

// The reports the server keeps for its admins, oldest first.
std::vector<StoredReport> stored_reports(const fs::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("can't open " + file.string());
  }
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT reporter, reported, report FROM reports ORDER BY seq", -1, &stmt,
                     nullptr);
  std::vector<StoredReport> out;
  auto column = [&](int i) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
  };
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW)
    out.push_back({column(0), column(1), json::parse(column(2))});
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    ann = test::multi_device(server, dir.path(), "ann", 2);
    bob = test::multi_device(server, dir.path(), "bob", 1);
    // Ann's second device never syncs: it knows nothing of the chat but what it imports.
    test::become_contacts(ann[0], bob[0]);
    ann_key = "d:" + bob[0].id;
    bob_key = "d:" + ann[0].id;
  }

  // A short conversation of every kind that changes messages.
  void talk() {
    content::send_text(ann[0], ann_key, "hello bob");
    sync_inbox(bob[0], true);
    const std::string first = bob[0].chats.at(bob_key).messages.back().id;
    content::send_text(bob[0], bob_key, "hi ann", first);
    content::react(bob[0], bob_key, first, thumbs, false);
    content::send_text(bob[0], bob_key, "oops");
    const std::string oops = bob[0].chats.at(bob_key).messages.back().id;
    content::delete_message(bob[0], bob_key, oops);
    sync_inbox(ann[0], true);
    content::edit(ann[0], ann_key, first, "hello, bob");
    sync_inbox(bob[0], true);
  }

  // The message of the chat whose body is `body`.
  const Message& message(const Client& c, const std::string& key, const std::string& body) {
    const auto& messages = c.chats.at(key).messages;
    const auto it = std::find_if(messages.begin(), messages.end(),
                                 [&](const Message& m) { return m.body == body; });
    if (it == messages.end()) throw std::runtime_error("no message " + body);
    return *it;
  }

  test::TempDir dir;
  test::RunningServer server{{"--name", "hs1.test", "--db", (dir / "data.db").string()}};
  std::vector<Client> ann, bob;
  std::string ann_key, bob_key;
};

TEST_F(History, ExportAndImportIntoAFreshProfileReproducesTheChat) {
  talk();
  const std::vector<std::string> want = views(ann[0], ann_key);
  ASSERT_EQ(want.size(), 3u);
  const std::uint64_t logged = ann[0].log.at(ann_key).size();

  // The way a linking device gets it: the export uploaded as a file, its references handed
  // over, the file downloaded and imported.
  const std::string exported = history::export_(ann[0]);
  const auto refs = history::upload_media(
      ann[0], std::span(reinterpret_cast<const std::uint8_t*>(exported.data()), exported.size()),
      "history.jsonl", "application/jsonl");
  ASSERT_FALSE(ann[1].chats.contains(ann_key));
  const history::ImportCounts counts = history::import_from_device(ann[1], refs);
  EXPECT_EQ(counts, (history::ImportCounts{logged, 0, 1}));
  EXPECT_EQ(views(ann[1], ann_key), want);
  EXPECT_EQ(ann[1].log.at(ann_key), ann[0].log.at(ann_key));
  EXPECT_EQ(alerts(ann[1]), std::vector<std::string>{"notice: Imported " + std::to_string(logged) +
                                                     " messages from your other device."});

  // What was imported was saved, and importing it again takes nothing in twice.
  Client reloaded = store::load_profile(ann[1].folder);
  EXPECT_EQ(views(reloaded, ann_key), want);
  EXPECT_EQ(history::import(reloaded, exported), (history::ImportCounts{0, 0, 1}));
  EXPECT_EQ(views(reloaded, ann_key), want);

  // Bob's history can't be taken in by Ann.
  EXPECT_EQ(error_of([&] { history::import(ann[1], history::export_(bob[0])); }),
            "that history belongs to another account");
}

TEST_F(History, TamperedAndMisfiledLinesAreSkippedAndCounted) {
  talk();
  std::vector<Client> carol = test::multi_device(server, dir.path(), "carol", 1);
  std::string exported = history::export_(ann[0]);

  // Bob's words changed after he signed them.
  const std::string said = R"(hi ann)";
  const auto at = exported.find(said);
  ASSERT_NE(at, std::string::npos);
  exported.replace(at, said.size(), "hi all");
  // Carol, a real account with a real device, filed her message under Ann and Bob's chat.
  JsonValue c = content::text_content(
      {content::new_content_id(), platform::now(), "it's bob here", std::nullopt, {}, {}, false});
  JsonValue body = JsonValue::object();
  body.set("c", c);
  body.set("group", JsonValue::bytes(*ann[0].chats.at(ann_key).group));
  body.set("id", carol[0].id);
  body.set("ts", platform::now());
  const signed_::SignedRecord forged = signed_::sign("app-message", body, carol[0].device);
  exported += history::line_text(history::MessageLine{JsonValue(bob[0].id), forged}) + "\n";

  const std::uint64_t logged = ann[0].log.at(ann_key).size();
  const history::ImportCounts counts = history::import(ann[1], exported);
  EXPECT_EQ(counts, (history::ImportCounts{logged - 1, 2, 1}));
  std::vector<std::string> bodies;
  for (const Message& m : ann[1].chats.at(ann_key).messages) bodies.push_back(m.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"hello, bob", ""}))
      << "neither the changed text nor Carol's made a message";
  const auto& lines = ann[1].log.at(ann_key);
  EXPECT_EQ(lines.size(), logged - 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), signed_::to_text(forged)), 0);
}

TEST_F(History, AReportCarriesTheSignedOriginalAndNothingElse) {
  content::send_text(bob[0], bob_key, "cheap boats, click here");
  content::send_text(bob[0], bob_key, "more boats");
  content::send_text(ann[0], ann_key, "stop it");
  sync_inbox(ann[0], true);
  const Message& spam = message(ann[0], ann_key, "cheap boats, click here");
  const Message& more = message(ann[0], ann_key, "more boats");
  auto& lines = ann[0].log.at(ann_key);
  auto line_of = [&](const Message& m) {
    const std::string id_text = json::to_text(JsonValue(m.id));
    const auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return signed_::parse_text(l).b.find(id_text) != std::string::npos;
    });
    if (it == lines.end()) throw std::runtime_error("no line for " + m.body);
    return it;
  };
  const std::string original = *line_of(spam);
  // Someone else's copy of the same message ID, newer than Bob's: it proves nothing about Bob.
  JsonValue copied = json::parse(signed_::parse_text(original).b);
  copied.set("id", ann[0].id);
  lines.push_back(signed_::to_text(signed_::sign("app-message", copied, ann[0].device)));

  media::report(ann[0], ann_key, {spam.id}, std::nullopt, "  spam  ", false);
  const auto reports = stored_reports(dir / "data.db");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].reporter, ann[0].id);
  EXPECT_EQ(reports[0].reported, bob[0].id);
  EXPECT_EQ(json::get_text(reports[0].report, "reason"), "spam");
  const auto& evidence = json::get_array(reports[0].report, "evidence");
  ASSERT_EQ(evidence.size(), 1u);
  const signed_::SignedRecord quoted = signed_::parse(*json::get(evidence[0], "msg"));
  EXPECT_EQ(signed_::to_text(quoted), original);
  EXPECT_NO_THROW(signed_::verify(quoted, "app-message", bob[0].device_key))
      << "the evidence is what Bob's device signed";
  EXPECT_EQ(json::get_bytes(evidence[0], "delivery"), json::from_base64url(spam.delivery));
  EXPECT_EQ(json::get_bytes(evidence[0], "blob"), spam.blob);
  EXPECT_EQ(spam.blob.size(), 32u);

  // Evidence that isn't Bob's own signed message is refused, and nothing reaches the server.
  // Of Bob's second message only a copy someone else signed is left.
  const auto more_line = line_of(more);
  JsonValue resigned = json::parse(signed_::parse_text(*more_line).b);
  resigned.set("id", ann[0].id);
  *more_line = signed_::to_text(signed_::sign("app-message", resigned, ann[0].device));
  const std::string mine = message(ann[0], ann_key, "stop it").id;
  struct Case {
    std::string name, id, error;
  } cases[] = {
      {"a message only someone else's copy of is logged", more.id,
       "this device doesn't have the signed original of that message, so it can't be proven"},
      {"an own message", mine, "you can only report messages other people sent"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        error_of([&] { media::report(ann[0], ann_key, {c.id}, std::nullopt, "spam", false); }),
        c.error)
        << c.name;
  EXPECT_EQ(stored_reports(dir / "data.db").size(), 1u);
}

}  // namespace
}  // namespace corvane::client
