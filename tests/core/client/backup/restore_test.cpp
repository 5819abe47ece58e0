/*
 * Runs history restores end to end against a stub homeserver and checks what reaches the client. A
 * test fills the fixture's key items, segment listing, ciphertexts and backup pointer;
 * restore_backup then fetches them through answer(), and the checks read the stub's request log
 * and the client's key, chats and events. Segments are really encrypted and messages really
 * signed, so a restore passes only if the account id, seq and key agree on both sides. Tests that
 * loop over cases share one server but give each case a fresh client, and look only at the
 * requests made since that case began.
 */
#include "core/client/backup/restore.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/account.h"
#include "core/client/backup/history_backup.h"
#include "core/client/content/content.h"
#include "core/client/history/history.h"
#include "crypto/random.h"
#include "tests/support/error_of.h"
#include "tests/support/http_stub.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_chain.h"

namespace corvane::client::backup {
namespace {

using json::JsonValue;
using test::error_of;

// Base time in whole seconds. The message of segment seq is stamped t0 + seq, so times rise with
// seq, and the account's chain is built with the same value.
constexpr std::uint64_t t0 = 1'700'000'000;
constexpr std::string_view passphrase = "correct horse battery staple orbit lantern";

// Cheap Argon2id settings: the restore reads them from the wrap, whatever they are.
account::PassphraseSettings quick_settings() { return {crypto::random_bytes(16), 64, 1, 1}; }

// Borrows the text's memory instead of copying it, so the string must outlive the call the span is
// passed to.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A homeserver holding one account's key wraps, account data and backup segments, and its
// chain so that the import can check the messages' signatures. Everything it serves is set
// by the test before the restore runs.
class RestoreBackup : public ::testing::Test {
 protected:
  // The client takes over the chain's id, because that id is bound into the key wraps, the account
  // data and the segments and is named in the signed messages. With another id none of them would
  // match the account being restored.
  RestoreBackup() {
    client.id = me.state().id;
    server.set_handler([this](const test::StubRequest& r) { return answer(r); });
  }

  // One segment in the listing, in the order of the calls. Its plaintext holds one message
  // (body "m{seq}"); an `opening` one begins with the export's header, as a snapshot does.
  void list(std::uint64_t seq, bool snapshot, std::optional<bool> opening = std::nullopt) {
    std::string text;
    // Without an explicit `opening`, a snapshot gets the header and other segments don't. A
    // listing with no snapshot marks needs opening = true on its lowest seq, or the text the
    // client reads would have no header at its start.
    if (opening.value_or(snapshot))
      text += history::line_text(history::Header{client.id, t0}) + "\n";
    text += message_line(seq) + "\n";
    std::lock_guard lock(mutex);
    // The listing may hold a seq twice, while the map keeps one ciphertext for it: a second call
    // replaces the first one's.
    listed.push_back({seq, snapshot});
    // The account id and seq go into the associated data, so a segment opens only under the seq it
    // was sealed for.
    segments[seq] = account::encrypt(backup_key(key).view(), account::backup_aad(client.id, seq),
                                     as_bytes(text));
  }

  // Makes a line for the direct chat with bob, written by this account: the body names client.id
  // and is signed by dev1, which the import can look up in the chain that answer() serves. The 16
  // leading content bytes repeat seq + 1, so seq 0 gives 0x01 and seq 4 gives 0x05; the cast
  // wraps, and seq 256 would repeat seq 0.
  std::string message_line(std::uint64_t seq) const {
    const JsonValue content = content::text_content({Bytes(16, static_cast<std::uint8_t>(seq + 1)),
                                                     t0 + seq,
                                                     "m" + std::to_string(seq),
                                                     std::nullopt,
                                                     {},
                                                     {},
                                                     false});
    JsonValue body = JsonValue::object();
    body.set("c", content);
    body.set("id", client.id);
    body.set("ts", t0 + seq);
    return history::line_text(
        history::MessageLine{JsonValue(bob_id), signed_::sign("app-message", body, me.dev1)});
  }

  // Sets the seq that the account data claims for the backup. The device is a filler key, since
  // the tests vary only the seq.
  void point_at(std::uint64_t seq) {
    std::lock_guard lock(mutex);
    pointer = BackupPointer{identity::DeviceKey{}, seq};
    pointer->device.fill(0x42);
  }

  // The settings are used twice: to derive the wrapping key here, and inside the wrap, where the
  // client finds them to derive the same key from the passphrase.
  void offer_passphrase_wrap(const account::PassphraseSettings& settings) {
    const crypto::Secret wrapping = account::passphrase_key(settings, passphrase);
    add_key_item(account::wrapped_key_json(account::wrap_key_with_passphrase(
        client.id, "passphrase", wrapping.view(), key.view(), settings)));
  }

  void add_key_item(JsonValue item) {
    std::lock_guard lock(mutex);
    key_items.push_back(std::move(item));
  }

  // The seqs of the segments the client asked for, in order.
  std::vector<std::uint64_t> fetched() const {
    // Read from the request log, so a request counts even if it was answered with 404. The log
    // grows over the whole test; a loop has to remember its size before each restore.
    std::vector<std::uint64_t> out;
    const std::string prefix = "/client/v1/backup/get?seq=";
    for (const auto& r : server.requests())
      if (r.target.starts_with(prefix)) out.push_back(std::stoull(r.target.substr(prefix.size())));
    return out;
  }

  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (const ClientEvent& e : client.events)
      if (const auto* alert = std::get_if<event::AccountAlert>(&e)) out.push_back(alert->text);
    return out;
  }

  // No chat counts as 0 messages, so a test can check that nothing was imported without the chat
  // having to exist.
  std::size_t messages_in_chat() const {
    const auto it = client.chats.find("d:" + bob_id);
    return it == client.chats.end() ? 0 : it->second.messages.size();
  }

  // Holds the lock for the whole answer, so it never sees a half-made change by the test. Fixed
  // paths are compared whole, those with an argument by prefix, and whatever matches nothing gets
  // a 404.
  test::StubResponse answer(const test::StubRequest& r) {
    std::lock_guard lock(mutex);
    const auto ok = [](const JsonValue& v) {
      return test::StubResponse{200, json::to_text(v), {}, std::nullopt};
    };
    JsonValue body = JsonValue::object();
    if (r.target == "/client/v1/account/keys") {
      body.set("items", key_items);
      return ok(body);
    }
    if (r.target == "/client/v1/account/data") {
      AccountData data;
      // With no pointer set, the account data is still served, just without a backup position in
      // it.
      data.backup = pointer;
      const std::string text = account_data_json(data);
      body.set("version", 1);
      // The version is bound into the associated data as well as sent beside the ciphertext; the
      // two have to be the same number for the client to decrypt it.
      body.set("ct", JsonValue::bytes(account::encrypt(key.view(), account::data_aad(client.id, 1),
                                                       as_bytes(text))));
      return ok(body);
    }
    if (r.target == "/client/v1/backup/list") {
      json::Array items;
      for (const auto& [seq, snapshot] : listed) {
        JsonValue item = JsonValue::object();
        item.set("seq", seq);
        // An ordinary segment has no "snapshot" field at all, rather than one set to false.
        if (snapshot) item.set("snapshot", true);
        items.push_back(std::move(item));
      }
      for (const JsonValue& extra : odd_entries) items.push_back(extra);
      body.set("segments", std::move(items));
      return ok(body);
    }
    const std::string get = "/client/v1/backup/get?seq=";
    if (r.target.starts_with(get)) {
      const std::uint64_t seq = std::stoull(r.target.substr(get.size()));
      const auto it = segments.find(seq);
      if (it == segments.end()) return {404, R"({"error":"no-segment"})", {}, std::nullopt};
      body.set("seq", seq);
      body.set("ct", JsonValue::bytes(it->second));
      return ok(body);
    }
    // Whatever id follows the prefix, the answer is this account's chain, the only one the
    // signatures need.
    if (r.target.starts_with("/client/v1/chain/")) {
      json::Array entries;
      for (const auto& record : me.chain) entries.push_back(signed_::to_value(record));
      body.set("entries", std::move(entries));
      return ok(body);
    }
    return {404, R"({"error":"not-found"})", {}, std::nullopt};
  }

  // The order of these members matters: the client is built from the directory's path and the
  // server's URL, so both come before it, and both outlive it on destruction.
  test::TempDir dir;
  test::HttpStub server;
  test::TestChain me{"hs1.test", "me.hs1.test", t0};
  Client client = test::offline_client(dir.path(), "me.hs1.test", server.url());
  std::string bob_id = test::fresh_identity_id();
  // The account key that seals the segments and account data. The client doesn't have it until a
  // test hands it over or a passphrase wrap yields it.
  crypto::Secret key = crypto::random_secret(16);

  // answer() holds this while it reads the fields below.
  mutable std::mutex mutex;
  json::Array key_items;
  std::optional<BackupPointer> pointer;
  std::vector<std::pair<std::uint64_t, bool>> listed;  // in the server's list order
  json::Array odd_entries;                             // listed after the segments
  std::map<std::uint64_t, Bytes> segments;
};

TEST_F(RestoreBackup, ThePassphraseOpensTheServersWrapAndReplacesTheHeldKey) {
  // Items another kind of client wrote, or a damaged one, don't hide the passphrase wrap.
  JsonValue damaged = JsonValue::object();
  damaged.set("via", "passphrase");
  add_key_item(std::move(damaged));
  // This wrap does hold the right key, but under a random secret that is thrown away, so it can't
  // be what opens the backup.
  add_key_item(account::wrapped_key_json(account::wrap_key_with_commit(
      client.id, "recovery", account::Commit{}, crypto::random_secret(16).view(), key.view())));
  // Added last, so the client has to get past both items above to reach it.
  offer_passphrase_wrap(quick_settings());
  list(0, true);
  // Doesn't open the segments, so the import below succeeds only with the key taken from the wrap.
  const crypto::Secret stale = crypto::random_secret(16);
  client.account_key = stale;

  EXPECT_EQ(restore_backup(client, std::string(passphrase)), 1u);
  ASSERT_TRUE(client.account_key);
  EXPECT_EQ(*client.account_key, key);
  EXPECT_EQ(messages_in_chat(), 1u);
}

// Whatever is wrong with the key items, the restore has to stop before it replaces the held key or
// asks for a segment.
TEST_F(RestoreBackup, APassphraseThatCantOpenTheWrapLeavesTheHeldKey) {
  struct Case {
    const char* what;
    std::function<void()> serve;
    std::string error;
  };
  const Case cases[] = {
      {"a wrong passphrase",
       [&] {
         const account::PassphraseSettings settings = quick_settings();
         // The wrap carries valid settings, so the client derives a key without trouble; it is
         // just not the one that sealed the wrap.
         const crypto::Secret wrapping = account::passphrase_key(settings, "another passphrase");
         add_key_item(account::wrapped_key_json(account::wrap_key_with_passphrase(
             client.id, "passphrase", wrapping.view(), key.view(), settings)));
       },
       "that passphrase doesn't open your backup"},
      {"no passphrase wrap at all",
       [&] {
         add_key_item(account::wrapped_key_json(
             account::wrap_key_with_commit(client.id, "recovery", account::Commit{},
                                           crypto::random_secret(16).view(), key.view())));
       },
       "there's no backup passphrase on this account"},
      {"a wrap without its settings",
       [&] {
         account::WrappedAccountKey w = account::wrap_key_with_passphrase(
             client.id, "passphrase", crypto::random_secret(16).view(), key.view(),
             quick_settings());
         // Removed only after wrapping: the item still says "passphrase", but nothing tells the
         // client how to derive its key.
         w.argon2.reset();
         add_key_item(account::wrapped_key_json(w));
       },
       "the backup's passphrase settings are missing"},
      {"settings beyond what a device can afford",
       [&] {
         account::PassphraseSettings huge = quick_settings();
         // That is 1,073,741,824. The wrapping key below is random rather than derived, so the
         // test itself never runs Argon2id with these settings.
         huge.m = 1u << 30;
         add_key_item(account::wrapped_key_json(account::wrap_key_with_passphrase(
             client.id, "passphrase", crypto::random_secret(16).view(), key.view(), huge)));
       },
       "the backup's passphrase settings are out of range"},
  };
  list(0, true);
  const crypto::Secret held = crypto::random_secret(16);
  for (const auto& c : cases) {
    {
      // The scope releases the lock before serve() runs: add_key_item, like list and point_at,
      // takes the same mutex, which isn't recursive.
      std::lock_guard lock(mutex);
      key_items.clear();
    }
    c.serve();
    client.account_key = held;
    EXPECT_EQ(error_of([&] { restore_backup(client, std::string(passphrase)); }), c.error)
        << c.what;
    ASSERT_TRUE(client.account_key) << c.what;
    EXPECT_EQ(*client.account_key, held) << c.what;
  }
  // Checked once for all the cases, as the request log is kept from one to the next.
  EXPECT_TRUE(fetched().empty());
  EXPECT_EQ(messages_in_chat(), 0u);
}

TEST_F(RestoreBackup, WithoutPassphraseOrKeyNothingIsAsked) {
  // A backup is there to be read, so the refusal comes from the missing key and not from an empty
  // server.
  list(0, true);
  EXPECT_EQ(error_of([&] { restore_backup(client, std::nullopt); }),
            "enter your backup passphrase");
  // Looks at the whole log and not just at fetched(): even the key items and the listing must not
  // be asked for.
  EXPECT_TRUE(server.requests().empty());
}

// Reading starts at the highest seq marked as a snapshot: with 0 and 3 marked among 0 to 4, only 3
// and 4 are fetched. Without marks it starts at the lowest seq, and a seq listed twice is fetched
// once.
TEST_F(RestoreBackup, ReadsFromTheNewestSnapshotInAscendingSeqWhateverTheListOrder) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, bool>> listing;  // (seq, snapshot mark), list order
    std::vector<std::uint64_t> fetched;
  };
  const Case cases[] = {
      {"ascending", {{0, true}, {1, false}, {2, false}, {3, true}, {4, false}}, {3, 4}},
      {"descending", {{4, false}, {3, true}, {2, false}, {1, false}, {0, true}}, {3, 4}},
      {"shuffled", {{3, true}, {0, true}, {4, false}, {2, false}, {1, false}}, {3, 4}},
      {"no snapshot marks", {{2, false}, {0, false}, {1, false}}, {0, 1, 2}},
      {"a seq listed twice", {{0, true}, {1, false}, {1, false}, {2, false}}, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    // A new client and directory for each case, so that messages imported by an earlier one don't
    // count in this one.
    test::TempDir other;
    Client fresh = test::offline_client(other.path(), "me.hs1.test", server.url());
    fresh.id = client.id;
    // With the key already held, the restore needs no passphrase.
    fresh.account_key = key;
    const std::size_t before = fetched().size();
    {
      std::lock_guard lock(mutex);
      listed.clear();
      segments.clear();
    }
    // The first segment to be read carries the header, marked or not: 3 where 3 is the newest
    // snapshot, 0 in the unmarked listing. A snapshot 0 that gets skipped goes without one.
    // front() needs each case to fetch something.
    const std::uint64_t lowest = c.fetched.front();
    for (const auto& [seq, snapshot] : c.listing) list(seq, snapshot, seq == lowest);

    EXPECT_EQ(restore_backup(fresh, std::nullopt), c.fetched.size()) << c.what;
    const std::vector<std::uint64_t> all = fetched();
    EXPECT_EQ(
        std::vector<std::uint64_t>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        c.fetched)
        << c.what;
    EXPECT_EQ(fresh.chats.at("d:" + bob_id).messages.size(), c.fetched.size()) << c.what;
    // No pointer is set and the seqs read have no gap, so there is nothing to give notice of.
    EXPECT_TRUE(fresh.events.empty()) << c.what;
  }
}

TEST_F(RestoreBackup, EntriesThatArentSegmentsAreSkipped) {
  client.account_key = key;
  list(0, true);
  list(1, false);
  // A negative seq, a seq given as text, no seq, and an entry that isn't an object. If "2" were
  // taken for the number, a request for segment 2 would show up in fetched().
  for (const char* text : {R"({"seq":-1})", R"({"seq":"2"})", R"({"snapshot":true})", R"(7)"})
    odd_entries.push_back(json::parse(text));
  EXPECT_EQ(restore_backup(client, std::nullopt), 2u);
  EXPECT_EQ(fetched(), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(client.events.empty());
}

// The restore imports the unbroken run of seqs and stops at the first gap, then compares the run's
// end with the larger of the pointer and the highest listed seq. For 0, 1, 3, 4 it reads 0 and 1
// and reports "1" against "4", pointer or not. A pointer behind the listing, 1 against 2, is no
// loss.
TEST_F(RestoreBackup, AMissingNewestPartIsANoticeAndWhatWasReadIsImported) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> listing;  // 0 is the snapshot
    std::optional<std::uint64_t> pointer;
    std::uint64_t imported;
    std::vector<std::uint64_t> fetched;
    std::string notice;  // "" for none
  };
  const auto missing = [](std::string read, std::string says) {
    return "Part of your backup is missing: your server has segments up to " + read +
           ", but your account says " + says + ". It lost or withheld the newest messages.";
  };
  const Case cases[] = {
      {"pointer beyond the listing", {0, 1, 2, 3, 4}, 6, 5, {0, 1, 2, 3, 4}, missing("4", "6")},
      {"nothing listed but a pointer", {}, 2, 0, {}, missing("none", "2")},
      {"a gap below the pointer", {0, 1, 3, 4}, 4, 2, {0, 1}, missing("1", "4")},
      {"a gap without any pointer", {0, 1, 2, 4}, std::nullopt, 3, {0, 1, 2}, missing("2", "4")},
      {"a gap and a pointer beyond", {0, 2}, 5, 1, {0}, missing("0", "5")},
      {"a listing past the pointer", {0, 1, 2}, 1, 3, {0, 1, 2}, ""},
      {"nothing listed, no pointer", {}, std::nullopt, 0, {}, ""},
  };
  for (const auto& c : cases) {
    test::TempDir other;
    Client fresh = test::offline_client(other.path(), "me.hs1.test", server.url());
    fresh.id = client.id;
    fresh.account_key = key;
    const std::size_t before = fetched().size();
    {
      std::lock_guard lock(mutex);
      listed.clear();
      segments.clear();
      // Cases without a pointer must not inherit the one set by an earlier case.
      pointer.reset();
    }
    if (c.pointer) point_at(*c.pointer);
    for (const std::uint64_t seq : c.listing) list(seq, seq == 0);

    // A missing part isn't an error: the call returns the number of messages it did import.
    EXPECT_EQ(restore_backup(fresh, std::nullopt), c.imported) << c.what;
    const std::vector<std::uint64_t> all = fetched();
    EXPECT_EQ(
        std::vector<std::uint64_t>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        c.fetched)
        << c.what;
    std::vector<std::string> texts;
    for (const ClientEvent& e : fresh.events)
      if (const auto* alert = std::get_if<event::AccountAlert>(&e)) {
        EXPECT_EQ(alert->level, "notice") << c.what;
        texts.push_back(alert->text);
      }
    EXPECT_EQ(texts,
              c.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notice})
        << c.what;
    // Uses find, since the cases that import nothing may leave no chat behind.
    const auto chat = fresh.chats.find("d:" + bob_id);
    EXPECT_EQ(chat == fresh.chats.end() ? 0 : chat->second.messages.size(), c.imported) << c.what;
  }
}

TEST_F(RestoreBackup, ASegmentThatDoesntDecryptStopsTheRestoreBeforeAnyImport) {
  client.account_key = key;
  list(0, true);
  list(1, false);
  list(2, false);
  {
    std::lock_guard lock(mutex);
    // Flipping one bit keeps the length, so only the decryption can notice. Segment 0 before it is
    // intact, which shows that good segments aren't imported ahead of a bad one.
    segments[1].back() ^= 1;  // the server altered it
  }
  const Error e = test::thrown_error([&] { restore_backup(client, std::nullopt); });
  EXPECT_EQ(e.chain().front(), "backup segment 1 doesn't decrypt: the server changed or moved it");
  EXPECT_GT(e.chain().size(), 1u) << "the decryption failure is kept as the cause";
  EXPECT_EQ(messages_in_chat(), 0u);
  // No state file means that nothing was saved either.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "state.json"));

  // One sealed for another seq (a server moving segments around) fails the same way.
  {
    std::lock_guard lock(mutex);
    segments[1] = segments[2];
  }
  EXPECT_EQ(test::thrown_error([&] { restore_backup(client, std::nullopt); }).chain().front(),
            "backup segment 1 doesn't decrypt: the server changed or moved it");
  EXPECT_EQ(messages_in_chat(), 0u);
}

TEST_F(RestoreBackup, ASegmentAnswerWithoutItsCiphertextFails) {
  client.account_key = key;
  list(0, true);
  // Queued answers go out in the order the restore asks: account data, listing, segment. The key
  // is held, so the key items aren't asked for. This first answer has no ciphertext, hence no
  // pointer to compare with.
  server.queue({200, R"({"version":0})", {}, std::nullopt});
  server.queue({200, R"({"segments":[{"seq":0,"snapshot":true}]})", {}, std::nullopt});
  server.queue({200, R"({"seq":0})", {}, std::nullopt});
  EXPECT_EQ(error_of([&] { restore_backup(client, std::nullopt); }), "missing byte field \"ct\"");
  EXPECT_EQ(messages_in_chat(), 0u);
}

}  // namespace
}  // namespace corvane::client::backup
