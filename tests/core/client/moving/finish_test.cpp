/*
 * Checks how an account's move between two stubbed homes is finished or given up after an
 * interruption. The pending_move record in the profile drives it: while it is there, a sign-in
 * tries to finish the move, and depending on what the homes answer the record is dropped, kept or
 * completed. TwoHomes plays both servers and can be told to fail at a chosen step. Loading the
 * profile again from the same directory stands for a restart, so what was saved before the failure
 * matters as much as what is in memory.
 */
#include "core/client/moving/finish.h"

#include <gtest/gtest.h>

#include "core/client/moving/move.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "crypto/random.h"
#include "tests/core/client/moving/two_homes.h"
#include "tests/support/error_of.h"

namespace corvane::client::moving {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using test::TwoHomes;

// The cause follows the final colon and differs from case to case, so tests compare only this
// beginning.
const std::string half_done =
    "your move to hs2.test is half done: hs1.test has the move, but hs2.test hasn't taken the "
    "account yet. Corvane tries again each time it signs in: ";

// Picks out the account alerts as level and text, in queue order, so other events don't disturb a
// count. It leaves the queue as it is.
std::vector<std::pair<std::string, std::string>> alerts(const Client& client) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : client.events)
    if (auto* a = std::get_if<event::AccountAlert>(&e)) out.emplace_back(a->level, a->text);
  return out;
}

// Counts the system lines with exactly this text, adding 1 for each match. at() throws for an
// unknown chat, where [] would quietly create one.
std::size_t notes(const Client& client, const std::string& key, const std::string& text) {
  std::size_t n = 0;
  for (const auto& m : client.chats.at(key).messages) n += m.system && m.body == text;
  return n;
}

// Gives an equal record each time for the same homes, so a test can build a second one to show
// that the first wasn't changed.
PendingMove some_move(const TwoHomes& homes) {
  return PendingMove{homes.new_home.url(), "hs2.test", "ann.hs2.test", "door", Bytes(32, 9), {}};
}

TEST(FinishMove, WithoutARecordNothingIsAsked) {
  TwoHomes homes;
  Client client = homes.make_client(homes.dir.path());
  EXPECT_FALSE(finish_move(client));
  EXPECT_TRUE(homes.old_home.requests().empty());
  EXPECT_TRUE(homes.new_home.requests().empty());
}

// The old home doesn't hold the entry: the move never happened, and the record goes.
TEST(FinishMove, AMoveEntryTheOldHomeLacksDropsTheRecord) {
  TwoHomes homes;
  Client client = homes.make_client(homes.dir.path());
  // Indexing creates an empty chat, which would show a note if one were written by mistake.
  client.chats["a-chat"];
  client.pending_move = some_move(homes);
  // The record has to be on disk first; otherwise the later load would find none even if
  // finish_move had cleared it only in memory.
  store::save_profile(client);
  EXPECT_FALSE(finish_move(client));
  EXPECT_FALSE(client.pending_move);
  EXPECT_FALSE(store::load_profile(homes.dir.path()).pending_move);
  EXPECT_EQ(client.server, "hs1.test");
  EXPECT_EQ(client.api.server(), homes.old_home.url());
  EXPECT_TRUE(homes.new_home.requests().empty());
  EXPECT_TRUE(client.chats["a-chat"].messages.empty());
}

TEST(FinishMove, AChainThatCantBeReadKeepsTheRecord) {
  TwoHomes homes;
  // An unreadable chain proves neither that the old home took the move nor that it didn't.
  // Dropping the record here could strand an account whose move had gone through, so the call
  // fails and keeps it.
  homes.old_chain_down = true;
  Client client = homes.make_client(homes.dir.path());
  client.pending_move = some_move(homes);
  const std::string error = error_of([&] { finish_move(client); });
  EXPECT_TRUE(error.starts_with("checking whether the old home took the move: ")) << error;
  EXPECT_EQ(client.pending_move, some_move(homes));
  EXPECT_TRUE(homes.new_home.requests().empty());
}

// The new home refuses, or takes the account but its answer is lost: the record stays, every
// sign-in raises the alarm and signs in where the profile says, until one finishes the move.
TEST(FinishMove, ARefusedOrUnansweredRegistrationIsTriedAgainAtEachSignIn) {
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "answer lost" : "refused");
    TwoHomes homes;
    // Both variants fail twice: once inside move_account and once at the first sign-in. The second
    // sign-in is the third attempt and succeeds.
    if (lost)
      homes.lost_register_answers = 2;
    else
      homes.register_refusals = {test::refusal(503, "unavailable"),
                                 test::refusal(503, "unavailable")};
    Client client = homes.make_client(homes.dir.path());
    client.chats["a-chat"];
    const std::string error =
        error_of([&] { move_account(client, homes.new_home.url(), "ann", std::nullopt); });
    EXPECT_TRUE(error.starts_with(half_done)) << error;
    ASSERT_TRUE(client.pending_move);
    // Kept to show that the restart and the failed retry both leave the record exactly as
    // move_account made it.
    const PendingMove recorded = *client.pending_move;

    Client again = store::load_profile(homes.dir.path());
    EXPECT_EQ(again.pending_move, recorded);
    resume_session(again);
    const auto raised = alerts(again);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].first, "alarm");
    EXPECT_TRUE(raised[0].second.starts_with(half_done) && raised[0].second.ends_with("."))
        << raised[0].second;
    // A failed retry doesn't block the sign-in: the session opens at the old home with the old
    // token, and the alarm is the only sign of trouble.
    EXPECT_EQ(again.server, "hs1.test");
    EXPECT_EQ(again.api.token(), "old-token");
    EXPECT_EQ(again.pending_move, recorded);

    // alerts() doesn't empty the queue, so the first alarm would otherwise be counted again below.
    again.events.clear();
    resume_session(again);
    EXPECT_TRUE(alerts(again).empty());
    EXPECT_EQ(again.server, "hs2.test");
    EXPECT_EQ(again.api.token(), "new-token");
    EXPECT_FALSE(again.pending_move);
    EXPECT_EQ(notes(again, "a-chat", "You moved to hs2.test."), 1u);
    // One attempt from move_account and one from each sign-in, failed ones included.
    EXPECT_EQ(homes.registrations.size(), 3u);
  }
}

// Stopped after the switch to the new home was saved, before the steps after it: the next
// sign-in reads the chain from the new home, registers again and does them once.
TEST(FinishMove, AMoveStoppedAfterTheSwitchIsFinishedFromTheNewHome) {
  TwoHomes homes;
  // One failed challenge is enough to stop the move between its two halves: the reloaded profile
  // already points to the new home, yet still has the record and no note in the chat.
  homes.challenge_failures = 1;
  Client client = homes.make_client(homes.dir.path());
  client.chats["a-chat"];
  const std::string error =
      error_of([&] { move_account(client, homes.new_home.url(), "ann", std::nullopt); });
  EXPECT_NE(error, "");

  Client again = store::load_profile(homes.dir.path());
  EXPECT_EQ(again.api.server(), homes.new_home.url());
  EXPECT_TRUE(again.pending_move);
  EXPECT_EQ(notes(again, "a-chat", "You moved to hs2.test."), 0u);
  // Taken before the sign-in, so the equal count afterwards shows that finishing from here doesn't
  // contact the old home at all.
  const std::size_t old_asked = homes.old_home.requests().size();
  resume_session(again);
  EXPECT_TRUE(alerts(again).empty());
  EXPECT_FALSE(again.pending_move);
  EXPECT_EQ(again.server, "hs2.test");
  EXPECT_EQ(notes(again, "a-chat", "You moved to hs2.test."), 1u);
  EXPECT_EQ(homes.old_home.requests().size(), old_asked);
  EXPECT_FALSE(store::load_profile(homes.dir.path()).pending_move);
}

// What the account kept on the old home follows it: the account data document this device
// read or wrote becomes the new home's first version, and a backup that is on starts afresh
// there with a snapshot, which the backup pointer then names.
TEST(FinishMove, TheAccountDataAndTheBackupStartAfreshOnTheNewHome) {
  struct Case {
    std::string name;
    std::uint64_t held_version;
    bool backup_on;
    std::uint64_t new_home_version;
    std::map<std::uint64_t, bool> segments;
  };
  // The new home's version counts the writes. Holding version 3 causes one write to carry the
  // document over, and a backup that is on causes one more for its pointer, so both together end
  // at 2. With nothing read, only the pointer is written, giving 1, or nothing at all, leaving 0.
  // The single segment, number 0, is the fresh snapshot.
  const std::vector<Case> cases = {
      {"nothing read, backup off", 0, false, 0, {}},
      {"a document read, backup off", 3, false, 1, {}},
      {"a document read, backup on", 3, true, 2, {{0, true}}},
      {"nothing read, backup on", 0, true, 1, {{0, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoHomes homes;
    Client client = homes.make_client(homes.dir.path());
    client.account_key = crypto::random_secret(16);
    client.account_version = c.held_version;
    client.account.nicknames["qd:aaaaaaaaaaaaaaaaaaaaaaaa"] = "Bobby";
    // Starting at 41 makes the final 0 meaningful: the pointer must be replaced with the new
    // home's numbering, not carried over.
    client.account.backup = backup::BackupPointer{client.device_key, 41};
    client.backup.on = c.backup_on;
    client.chats["a-chat"];

    move_account(client, homes.new_home.url(), "ann", std::nullopt);

    EXPECT_EQ(client.server, "hs2.test");
    EXPECT_EQ(homes.data_version, c.new_home_version);
    EXPECT_EQ(homes.segments, c.segments);
    if (c.new_home_version > 0) {
      EXPECT_EQ(client.account_version, c.new_home_version);
    }
    // The nickname is expected to survive only when a document was held; for the other cases the
    // test makes no claim about it.
    if (c.held_version > 0) {
      EXPECT_EQ(client.account.nicknames.at("qd:aaaaaaaaaaaaaaaaaaaaaaaa"), "Bobby");
    }
    if (c.backup_on) {
      EXPECT_EQ(client.account.backup, (backup::BackupPointer{client.device_key, 0}));
    }
    EXPECT_EQ(store::load_profile(homes.dir.path()).account_version, client.account_version);
  }
}

// The pointer is cleared although the call fails, so the client doesn't go on naming a backup that
// is off. The old home isn't asked anything.
TEST(SnapshotIfOn, ABackupThatIsOffFailsAndForgetsThePointer) {
  TwoHomes homes;
  Client client = homes.make_client(homes.dir.path());
  client.account.backup = backup::BackupPointer{client.device_key, 5};
  EXPECT_EQ(error_of([&] { snapshot_if_on(client); }), "the backup is off");
  EXPECT_FALSE(client.account.backup);
  EXPECT_TRUE(homes.old_home.requests().empty());
}

TEST(NoteAllChats, EveryChatGetsTheNote) {
  TwoHomes homes;
  Client client = homes.make_client(homes.dir.path());
  for (const char* key : {"b", "a", "c"}) client.chats[key];
  // A chat that was left isn't skipped; it gets the note like the others.
  client.chats["c"].left = true;
  note_all_chats(client, "hello");
  for (const auto& [key, chat] : client.chats) {
    SCOPED_TRACE(key);
    // The chats start empty, so a size of one shows that the note was added exactly once, and
    // stops the test before an empty list is indexed.
    ASSERT_EQ(chat.messages.size(), 1u);
    EXPECT_TRUE(chat.messages[0].system);
    EXPECT_EQ(chat.messages[0].body, "hello");
  }
}

}  // namespace
}  // namespace corvane::client::moving
