/*
 * Exercises the history backup against an in-memory home: incremental refreshes, snapshots, the
 * segment list, and turning the backup on and off. Pending lines are joined into segments,
 * encrypted under a key derived from the account key and put under rising seqs, and a pointer in
 * the encrypted account data then names the newest one. The tests set the client's state, run one
 * operation, and decrypt what the home received to compare it with the client. Home state is read
 * and changed under its lock, and failures are injected through its intercept hook.
 */
#include "core/client/backup/history_backup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/account.h"
#include "core/client/history/history.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "crypto/hkdf.h"
#include "crypto/random.h"
#include "tests/support/backup_home.h"
#include "tests/support/error_of.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace corvane::client::backup {
namespace {

using test::BackupHome;
using test::error_of;

// A line of history `n` bytes long (a segment adds the line feed).
std::string line_of(std::size_t n, char fill = 'x') { return std::string(n, fill); }

// This device makes the account's backups; its home holds segments 0 to 4, the newest
// being 4, and no account data yet.
class HistoryBackup : public ::testing::Test {
 protected:
  // `dir` and `home` are declared before `client` because its construction uses both. The account
  // key is set once here and `reset` doesn't restore it, so a test that clears the key does so at
  // its end.
  HistoryBackup()
      : client(test::offline_client(dir.path(), "qzkvwmrtplxnbgdfhjcs.hs1.test", home.url())) {
    client.account_key = key;
    reset();
  }

  // Lets one test run many cases from the same start. Wrapped keys in `home.keys` are left alone,
  // so only the segments, the account data and the recorded calls start afresh.
  void reset() {
    {
      auto guard = home.lock();
      home.version = 0;
      home.data_ct.clear();
      home.segments.clear();
      // The single byte 1 stands in for a ciphertext and marks a segment as one of the initial
      // five, which is how `new_segments` tells them apart. These can't be decrypted, so
      // `plaintext` is only for uploaded seqs.
      for (std::uint64_t seq = 0; seq <= 4; ++seq) home.segments[seq] = {Bytes{1}, seq == 0};
      home.calls.clear();
      home.intercept = nullptr;
    }
    client.account = AccountData{};
    client.account.backup = BackupPointer{client.device_key, 4};
    client.account_version = 0;
    client.backup = BackupState{};
    client.backup.on = true;
  }

  // The plaintext of a segment on the home, opened as a restoring device would.
  std::string plaintext(std::uint64_t seq) {
    auto guard = home.lock();
    // The seq is part of the additional data, so this also proves that the segment was sealed for
    // the place it is stored in. A missing seq throws from `at`.
    const Bytes plain = account::decrypt(
        backup_key(key).view(), account::backup_aad(client.id, seq), home.segments.at(seq).ct);
    return std::string(plain.begin(), plain.end());
  }

  // The seqs the home holds beyond the five it started with.
  std::vector<std::uint64_t> new_segments() {
    auto guard = home.lock();
    std::vector<std::uint64_t> seqs;
    for (const auto& [seq, segment] : home.segments)
      if (segment.ct != Bytes{1}) seqs.push_back(seq);
    return seqs;
  }

  bool marked(std::uint64_t seq) {
    auto guard = home.lock();
    return home.segments.at(seq).snapshot;
  }

  // The pointer in the home's account data document.
  std::optional<BackupPointer> pointer_on_server() {
    auto guard = home.lock();
    // Version 0 means no document was written. Otherwise the stored version is needed for
    // decryption, since the additional data includes it.
    if (home.version == 0) return std::nullopt;
    const Bytes plain =
        account::decrypt(key.view(), account::data_aad(client.id, home.version), home.data_ct);
    return read_account_data(
               std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()))
        .backup;
  }

  // The `n`th request to `path` (counting from 1) is answered with a server failure.
  void fail_request(std::string path, int n) {
    auto guard = home.lock();
    // The counter lives in the lambda and starts at 0 with each call of this helper. Only the path
    // is compared, so a GET and a POST to the same path both count.
    home.intercept =
        [path, n,
         seen = 0](const BackupHome::Call& call) mutable -> std::optional<test::StubResponse> {
      // The path is tested first so that other requests don't advance the counter. An empty result
      // leaves the request to the home's normal handling.
      if (call.path != path || ++seen != n) return std::nullopt;
      return BackupHome::refusal(500, "internal");
    };
  }

  test::TempDir dir;
  BackupHome home;
  Client client;
  crypto::Secret key = crypto::random_secret(16);
};

TEST_F(HistoryBackup, ARefreshUploadsAtAMegabyteOrADayAndCutsSegmentsAtAMegabyte) {
  constexpr std::uint64_t hour = 3600, day = 86'400;
  struct Case {
    const char* what;
    std::vector<std::size_t> lines;  // lengths, without the line feed
    std::uint64_t since_last;
    bool forced;
    std::vector<std::size_t> segments;  // plaintext sizes of the segments uploaded, from seq 5
  };
  // The line feed counts towards the limit of 1,048,576 bytes: 500,000 + 1 + 548,574 + 1 is
  // exactly the limit and fits one segment, while one byte more makes two. A line is never split,
  // so 2,000,000 bytes go out as one oversized segment of 2,000,001. Age or force gets small
  // amounts uploaded, but nothing is sent when nothing is pending.
  const Case cases[] = {
      {"1,048,575 bytes pending, an hour after", {1'048'574}, hour, false, {}},
      {"1,048,576 bytes pending, an hour after", {1'048'575}, hour, false, {1'048'576}},
      {"1,048,575 bytes in two lines", {500'000, 548'573}, hour, false, {}},
      {"1,048,576 bytes in two lines, one segment", {500'000, 548'574}, hour, false, {1'048'576}},
      {"a byte more than fits one segment", {500'000, 548'575}, hour, false, {500'001, 548'576}},
      {"a little, a day after", {10, 20}, day, false, {32}},
      {"a little, forced", {10}, 0, true, {11}},
      {"two lines of 600,000 bytes", {600'000, 600'000}, day, false, {600'001, 600'001}},
      {"one line of 2,000,000 bytes", {2'000'000}, hour, false, {2'000'001}},
      {"nothing pending, forced", {}, day, true, {}},
  };
  for (const Case& c : cases) {
    reset();
    // Each line gets its own letter, so lines joined in the wrong order would differ from the
    // expected text even when the sizes agree.
    for (std::size_t i = 0; i < c.lines.size(); ++i)
      client.backup.pending.push_back(line_of(c.lines[i], static_cast<char>('a' + i)));
    // Copied before the refresh, which empties `pending` on success.
    const std::vector<std::string> lines = client.backup.pending;
    client.backup.last = platform::now() - c.since_last;
    const bool uploaded = refresh_backup(client, c.forced);

    EXPECT_EQ(uploaded, !c.segments.empty()) << c.what;
    const std::vector<std::uint64_t> seqs = new_segments();
    // Has to stop the test on a mismatch, because the loop below indexes `c.segments` by the
    // number of uploaded seqs.
    ASSERT_EQ(seqs.size(), c.segments.size()) << c.what;
    std::string joined;
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      EXPECT_EQ(seqs[i], 5 + i) << c.what;
      EXPECT_FALSE(marked(seqs[i])) << c.what;
      const std::string text = plaintext(seqs[i]);
      EXPECT_EQ(text.size(), c.segments[i]) << c.what << ", segment " << i;
      joined += text;
    }
    if (uploaded) {
      std::string expected;
      for (const auto& line : lines) expected += line + "\n";
      EXPECT_EQ(joined, expected) << c.what;
      EXPECT_TRUE(client.backup.pending.empty()) << c.what;
      // The count rises by one for each segment, not for each refresh, so a refresh that uploads
      // two segments adds 2.
      EXPECT_EQ(client.backup.since_snapshot, seqs.size()) << c.what;
      const BackupPointer newest{client.device_key, seqs.back()};
      EXPECT_EQ(client.account.backup, newest) << c.what;
      EXPECT_EQ(pointer_on_server(), newest) << c.what;
      // Allows five seconds for the upload itself. In the cases that began an hour or a day back,
      // this shows that `last` was moved forward.
      EXPECT_GE(client.backup.last + 5, platform::now()) << c.what;
    } else {
      EXPECT_EQ(client.backup.pending, lines) << c.what;
      EXPECT_TRUE(home.calls_so_far().empty()) << c.what;
    }
  }
}

TEST_F(HistoryBackup, EveryThirtiethRefreshIsASnapshot) {
  // The counter is read before the upload: at 29 the refresh is still incremental and raises it to
  // 30, and at 30 the refresh makes a snapshot and sets it back to 0.
  for (std::uint64_t since : {29u, 30u}) {
    reset();
    client.backup.since_snapshot = since;
    client.backup.pending = {"line"};
    ASSERT_TRUE(refresh_backup(client, true));
    ASSERT_EQ(new_segments(), std::vector<std::uint64_t>{5});
    const std::string text = plaintext(5);
    if (since == 29) {
      EXPECT_EQ(text, "line\n");
      EXPECT_FALSE(marked(5));
      EXPECT_EQ(client.backup.since_snapshot, 30u);
    } else {
      // `rfind` from position 0 tests for a prefix. A snapshot starts with a JSON object, where an
      // incremental segment would hold the raw pending line.
      EXPECT_EQ(text.rfind(R"({")", 0), 0u);
      EXPECT_NE(text.find(R"("t":"history")"), std::string::npos);
      EXPECT_TRUE(marked(5));
      EXPECT_EQ(client.backup.since_snapshot, 0u);
    }
    EXPECT_TRUE(client.backup.pending.empty());
  }
}

TEST_F(HistoryBackup, AFailedUploadPutsItsLinesAndTheLaterOnesBackInOrder) {
  // Any two of these lines exceed a megabyte together, so each becomes its own segment, meant for
  // seqs 5, 6 and 7.
  client.backup.pending = {line_of(600'000, 'a'), line_of(600'000, 'b'), line_of(600'000, 'c')};
  const std::vector<std::string> later(client.backup.pending.begin() + 1,
                                       client.backup.pending.end());
  // Segment 5 with the first line gets through and the put of 6 fails. Progress is kept per
  // segment: the pointer and the counter cover 5, and only the two unsent lines return to
  // `pending`.
  fail_request("backup/put", 2);
  EXPECT_EQ(error_of([&] { refresh_backup(client, true); }), "500 internal");
  EXPECT_EQ(new_segments(), std::vector<std::uint64_t>{5});
  EXPECT_EQ(client.backup.pending, later);
  EXPECT_EQ(client.account.backup, (BackupPointer{client.device_key, 5}));
  EXPECT_EQ(pointer_on_server(), (BackupPointer{client.device_key, 5}));
  EXPECT_EQ(client.backup.since_snapshot, 1u);

  // The pointer didn't move past a segment whose account-data write failed, so the next
  // refresh writes that segment again under the same seq.
  {
    auto guard = home.lock();
    home.intercept = nullptr;
  }
  fail_request("account/data", 2);  // the POST after the next put
  EXPECT_EQ(error_of([&] { refresh_backup(client, true); }), "500 internal");
  EXPECT_EQ(client.backup.pending, later);
  {
    auto guard = home.lock();
    home.intercept = nullptr;
  }
  // Seq 6 is already on the home from the failed attempt. Writing it again under the same number
  // leaves no gap and no second copy of the line, so the result is 5, 6 and 7.
  ASSERT_TRUE(refresh_backup(client, true));
  EXPECT_EQ(new_segments(), (std::vector<std::uint64_t>{5, 6, 7}));
  EXPECT_EQ(plaintext(6), later[0] + "\n");
  EXPECT_EQ(plaintext(7), later[1] + "\n");
  EXPECT_TRUE(client.backup.pending.empty());
}

TEST_F(HistoryBackup, APointerNamingAnotherDeviceTurnsTheBackupOffWithoutARequest) {
  identity::DeviceKey other{};
  other.fill(9);
  client.account.backup = BackupPointer{other, 4};
  // Large enough to be uploaded even without force, so only the check of the pointer's device can
  // hold it back.
  client.backup.pending = {line_of(2'000'000)};
  EXPECT_FALSE(refresh_backup(client, true));
  EXPECT_FALSE(client.backup.on);
  EXPECT_TRUE(home.calls_so_far().empty());

  // backup_now on such a device turns it off too, saves that and succeeds.
  client.backup.on = true;
  // Stores the backup as on first, so that the profile loaded below can show it off only if
  // `backup_now` saved the change.
  store::save_profile(client);
  backup_now(client);
  EXPECT_FALSE(client.backup.on);
  EXPECT_FALSE(store::load_profile(client.folder).backup.on);
  EXPECT_TRUE(home.calls_so_far().empty());
}

TEST_F(HistoryBackup, BackupNowUploadsAtOnceOrMakesTheFirstSnapshot) {
  client.backup.on = false;
  EXPECT_EQ(error_of([&] { backup_now(client); }), "the backup is off");
  EXPECT_TRUE(home.calls_so_far().empty());

  // With a pointer: the pending lines, however few.
  reset();
  client.backup.pending = {"one"};
  backup_now(client);
  EXPECT_EQ(new_segments(), std::vector<std::uint64_t>{5});
  EXPECT_EQ(plaintext(5), "one\n");
  EXPECT_TRUE(store::load_profile(client.folder).backup.pending.empty());

  // Without one: a snapshot, even with nothing pending, after what the server holds.
  reset();
  // Without a pointer there is no seq to continue from, so the snapshot takes its number from the
  // home's list: 0 to 4 are there, which gives 5.
  client.account.backup.reset();
  backup_now(client);
  EXPECT_EQ(new_segments(), std::vector<std::uint64_t>{5});
  EXPECT_TRUE(marked(5));
  EXPECT_EQ(store::load_profile(client.folder).account.backup,
            (BackupPointer{client.device_key, 5}));
}

TEST_F(HistoryBackup, ASnapshotStartsAfterTheHighestSegmentListed) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> listed;
    bool descending;
    std::uint64_t first;
  };
  // The first free seq is the highest listed plus one, not the number of items or the last item
  // plus one: 2 and 40 give 41, and the reversed list still gives 8. An empty list starts at 0.
  const Case cases[] = {
      {"seqs 0 to 7", {0, 1, 2, 3, 4, 5, 6, 7}, false, 8},
      {"seqs 0 to 7, newest first", {0, 1, 2, 3, 4, 5, 6, 7}, true, 8},
      {"gaps", {2, 40}, false, 41},
      {"none", {}, false, 0},
  };
  for (const Case& c : cases) {
    reset();
    {
      auto guard = home.lock();
      home.segments.clear();
      for (auto seq : c.listed) home.segments[seq] = {Bytes{1}, false};
      if (c.descending) {
        // Replaces only the list's answer to control its order. The put and the account data
        // requests still reach the home, so the checks below work as in the other cases.
        home.intercept = [](const BackupHome::Call& call) -> std::optional<test::StubResponse> {
          if (call.path != "backup/list") return std::nullopt;
          return test::StubResponse{
              200,
              R"({"segments":[{"seq":7},{"seq":6},{"seq":5},{"seq":4},{"seq":3},{"seq":2},)"
              R"({"seq":1},{"seq":0,"snapshot":true}]})",
              {},
              {}};
        };
      }
    }
    // Both values start out non-empty so that the checks can see the snapshot clear them. A
    // snapshot takes the place of the queued lines, so they needn't be uploaded as well.
    client.backup.pending = {"queued"};
    client.backup.since_snapshot = 12;
    snapshot(client);
    EXPECT_EQ(new_segments(), std::vector<std::uint64_t>{c.first}) << c.what;
    EXPECT_TRUE(marked(c.first)) << c.what;
    EXPECT_EQ(pointer_on_server(), (BackupPointer{client.device_key, c.first})) << c.what;
    EXPECT_TRUE(client.backup.pending.empty()) << c.what;
    EXPECT_EQ(client.backup.since_snapshot, 0u) << c.what;
  }
}

TEST_F(HistoryBackup, AFailedSnapshotLeavesTheIncrementalStateAsItWas) {
  client.backup.pending = {"queued"};
  client.backup.since_snapshot = 12;
  // The upload is the step that fails, so the queued lines and the counter may be cleared only
  // after it. Clearing them earlier would drop lines that no segment holds.
  fail_request("backup/put", 1);
  EXPECT_EQ(error_of([&] { snapshot(client); }), "500 internal");
  EXPECT_EQ(client.backup.pending, std::vector<std::string>{"queued"});
  EXPECT_EQ(client.backup.since_snapshot, 12u);
}

TEST_F(HistoryBackup, TheSegmentListIsReadLeniently) {
  struct Case {
    const char* what;
    std::string answer;
    std::string error;
    std::vector<SegmentInfo> segments;
  };
  // A bad item costs only itself: a negative seq, a string, an empty object and a bare number are
  // all passed over. A `snapshot` that isn't a boolean reads as false, but a missing array is an
  // error, so it can't pass for an empty backup.
  const Case cases[] = {
      {"in the server's order",
       R"({"segments":[{"seq":3},{"seq":1,"snapshot":true}]})",
       "",
       {{3, false}, {1, true}}},
      {"items without a usable seq are skipped",
       R"({"segments":[{"seq":-1},{"seq":"2"},{},7,{"seq":4,"snapshot":"yes"}]})",
       "",
       {{4, false}}},
      {"no list", R"({})", R"(missing array field "segments")", {}},
  };
  for (const Case& c : cases) {
    {
      auto guard = home.lock();
      home.intercept = [&](const BackupHome::Call&) -> std::optional<test::StubResponse> {
        return test::StubResponse{200, c.answer, {}, {}};
      };
    }
    std::vector<SegmentInfo> got;
    EXPECT_EQ(error_of([&] { got = list_segments(client); }), c.error) << c.what;
    EXPECT_EQ(got, c.segments) << c.what;
  }
}

TEST_F(HistoryBackup, UploadsNeedTheAccountKeyAndASeqInRange) {
  const std::string text = "x\n";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // The cast comes before the addition so that the sum is unsigned. The account key is still set
  // here, so the error can only come from the range; the next call has a valid seq and no key.
  EXPECT_EQ(error_of([&] {
              upload_segment(client, static_cast<std::uint64_t>(json::max_int) + 1, bytes, false);
            }),
            "your backup has used up its segment numbers and can't be continued");
  client.account_key.reset();
  EXPECT_EQ(error_of([&] { upload_segment(client, 5, bytes, false); }), "no account key");
  EXPECT_TRUE(home.calls_so_far().empty());
}

TEST_F(HistoryBackup, EnablingChecksThePassphraseWrapsTheKeyAndMakesASnapshot) {
  // The handle and its first label are easy to guess for anyone who knows the account,
  // however strong they'd be for a stranger.
  for (const std::string own : {"qzkvwmrtplxnbgdfhjcs", "qzkvwmrtplxnbgdfhjcs.hs1.test"})
    ASSERT_EQ(account::passphrase_strength(own, {}), 4) << own;
  // The two handle forms score 4 on their own, as asserted above, so their refusal shows that
  // enabling also weighs the passphrase against the account's own names.
  for (const std::string weak :
       {"password", "qzkvwmrtplxnbgdfhjcs", "qzkvwmrtplxnbgdfhjcs.hs1.test"}) {
    EXPECT_EQ(error_of([&] { enable_backup(client, weak); }),
              "that passphrase is too easy to guess. Use the suggested one, or a longer one.")
        << weak;
  }
  EXPECT_TRUE(home.calls_so_far().empty());

  {
    auto guard = home.lock();
    // With no segments and no pointer, the snapshot made by enabling has to get seq 0.
    home.segments.clear();
  }
  client.backup = BackupState{};
  client.account.backup.reset();
  const std::string passphrase = account::suggest_passphrase();
  enable_backup(client, passphrase);

  json::JsonValue item;
  {
    auto guard = home.lock();
    ASSERT_EQ(home.keys.size(), 1u);
    item = home.keys[0];
  }
  const account::WrappedAccountKey wrap = account::parse_wrapped_key(item);
  EXPECT_EQ(wrap.via, "passphrase");
  ASSERT_TRUE(wrap.argon2);
  EXPECT_EQ(wrap.argon2->salt.size(), 16u);
  EXPECT_EQ(wrap.argon2->m, 65'536u);
  EXPECT_EQ(wrap.argon2->t, 3u);
  EXPECT_EQ(wrap.argon2->p, 1u);
  // Derives the wrapping key from the parameters stored in the wrap, not from local constants.
  // This is the whole way back from a passphrase to the account key, and the wrap is tied to the
  // client's id.
  EXPECT_EQ(account::unwrap_key(wrap, client.id,
                                account::passphrase_key(*wrap.argon2, passphrase).view()),
            key);
  EXPECT_EQ(new_segments(), std::vector<std::uint64_t>{0});
  EXPECT_TRUE(marked(0));
  EXPECT_TRUE(store::load_profile(client.folder).backup.on);
}

TEST_F(HistoryBackup, AChangedPassphraseIsCheckedAgainstTheHandleAndNeedsTheKey) {
  EXPECT_EQ(error_of([&] { change_passphrase(client, "qzkvwmrtplxnbgdfhjcs.hs1.test"); }),
            "that passphrase is too easy to guess");
  EXPECT_TRUE(home.calls_so_far().empty());

  const std::string passphrase = account::suggest_passphrase();
  // Only the wrap is replaced. The account key stays the same, so existing segments remain
  // readable and nothing has to be uploaded again.
  change_passphrase(client, passphrase);
  {
    auto guard = home.lock();
    ASSERT_EQ(home.keys.size(), 1u);
    const account::WrappedAccountKey wrap = account::parse_wrapped_key(home.keys[0]);
    EXPECT_EQ(account::unwrap_key(wrap, client.id,
                                  account::passphrase_key(*wrap.argon2, passphrase).view()),
              key);
  }
  EXPECT_EQ(home.calls_so_far().size(), 1u);  // nothing else changes

  client.account_key.reset();
  EXPECT_EQ(error_of([&] { change_passphrase(client, passphrase); }),
            "no account key on this device");
}

TEST_F(HistoryBackup, DisablingRemovesTheWrapThePendingLinesAndThePointer) {
  // Adds a snapshot at seq 5 to the five initial segments, which makes the six counted at the end.
  enable_backup(client, account::suggest_passphrase());
  client.backup.pending = {"queued"};
  disable_backup(client);
  EXPECT_FALSE(client.backup.on);
  EXPECT_TRUE(client.backup.pending.empty());
  EXPECT_EQ(client.account.backup, std::nullopt);
  EXPECT_EQ(pointer_on_server(), std::nullopt);
  // Taken only now because `pointer_on_server` locks the home itself.
  auto guard = home.lock();
  EXPECT_TRUE(home.keys.empty());
  EXPECT_EQ(home.segments.size(), 6u);  // the segments stay
}

TEST(SplitLines, PiecesAreWholeLinesUpToTheMaximum) {
  struct Case {
    std::string text;
    std::size_t max;
    std::vector<std::string> pieces;
  };
  // The maximum counts line feeds: at 4, "a\nb\n" just fits and "c\n" starts a new piece. A line
  // longer than the maximum stands alone, a last line keeps its missing line feed, and empty text
  // gives one empty piece, not none.
  const Case cases[] = {
      {"a\nb", 2, {"a\n", "b"}},
      {"", 10, {""}},
      {"a\nb\nc\n", 4, {"a\nb\n", "c\n"}},
      {"a\nb\nc\n", 6, {"a\nb\nc\n"}},
      {"a\nlonger line\nb\n", 3, {"a\n", "longer line\n", "b\n"}},
      {"\n\n\n", 2, {"\n\n", "\n"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(split_lines(c.text, c.max), c.pieces) << "\"" << c.text << "\" at " << c.max;
}

// Pins the derivation independently of `backup_key`. Uploaded segments are encrypted under this
// key, so a changed salt, info or length would leave them unreadable.
TEST(BackupKey, IsHkdfOfTheAccountKeyWithTheBackupSaltAndInfo) {
  // HKDF spelled out with HMAC: PRK = HMAC(salt, key), then the first block HMAC(PRK, info 1).
  const auto bytes = [](std::string_view t) {
    return Bytes(reinterpret_cast<const std::uint8_t*>(t.data()),
                 reinterpret_cast<const std::uint8_t*>(t.data()) + t.size());
  };
  const crypto::Secret key = crypto::random_secret(16);
  const Bytes prk =
      crypto::hkdf::hmac(crypto::hkdf::Hash::sha256, bytes("quendary backup"), key.view());
  Bytes info = bytes("segments");
  // The block counter is a raw byte of value 1, not the digit. The first block has no previous
  // block in front of the info.
  info.push_back(1);
  Bytes block = crypto::hkdf::hmac(crypto::hkdf::Hash::sha256, prk, info);
  // SHA-256 gives 32 bytes and the key takes the first 16, so one block is enough.
  block.resize(16);
  EXPECT_EQ(backup_key(key), crypto::Secret(block));
}

}  // namespace
}  // namespace corvane::client::backup
