/*
 * Checks how a client gets hold of the account key and how it keeps a copy on the homeserver,
 * wrapped under the recovery code. KeyServer answers over HTTP from a chain, a list of wrapped
 * keys and a data version, and logs the requests it knows. Account joins it to a client and a
 * recovery code, and can extend the chain with more history. The tests build the server's items
 * with the wrap helpers, call one function, then compare the error, the exact request order and
 * the key held. Request order matters because a new key may be made only after the server's state
 * has ruled out an older one.
 */
#include "core/client/backup/backup.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/client/store/store.h"
#include "core/identity/recovery.h"
#include "core/platform/clock.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "tests/support/error_of.h"
#include "tests/support/http_stub.h"
#include "tests/support/temp_dir.h"

namespace corvane::client::backup {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;
using test::error_of;
using test::StubRequest;
using test::StubResponse;

// A recovery code: its words and the secret they derive.
struct Code {
  Code() {
    // The words and the secret come from the same entropy, so a test can pass either form to the
    // client and mean the same code.
    crypto::random_fill(entropy);
    words = identity::recovery_words(entropy);
    secret = identity::recovery_secret(entropy);
  }
  std::array<std::uint8_t, 16> entropy{};
  std::string words;
  crypto::Secret secret;
};

// The homeserver of one account: its chain, its wrapped keys (in the order a test puts them
// up; a `set` replaces the item of the same `via` in place, else appends) and the version of
// its account data. Every request is logged in a short form.
class KeyServer {
 public:
  KeyServer() {
    stub.set_handler([this](const StubRequest& r) { return answer(r); });
  }

  void put_items(std::vector<JsonValue> items) {
    std::lock_guard lock(mutex);
    // Drops a canned answer, which would otherwise hide the items being put up.
    keys_answer.reset();
    this->items = std::move(items);
  }
  // Returns a copy made under the lock, as the handler may change the list while a request is
  // being answered.
  std::vector<JsonValue> stored_items() {
    std::lock_guard lock(mutex);
    return items;
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex);
    return requests;
  }
  void clear_log() {
    std::lock_guard lock(mutex);
    requests.clear();
  }

  test::HttpStub stub;
  std::mutex mutex;
  std::optional<std::string> keys_answer;  // when set, GET account/keys answers this text
  std::vector<JsonValue> items;
  identity::Chain chain;
  std::uint64_t data_version = 0;
  std::vector<std::string> requests;

 private:
  static StubResponse ok(std::string body) { return {200, std::move(body), {}, std::nullopt}; }

  // The handler and the test share these fields, so the whole answer is built under the mutex. The
  // accessors above take the same mutex, and calling one of them from here would deadlock.
  StubResponse answer(const StubRequest& r) {
    std::lock_guard lock(mutex);
    const std::string_view prefix = "/client/v1/";
    if (!r.target.starts_with(prefix)) return {404, R"({"error":"not-found"})", {}, std::nullopt};
    const std::string path = r.target.substr(prefix.size());
    // Whatever name follows "chain/", the answer is this account's chain, since the server knows
    // one account.
    if (path.starts_with("chain/")) {
      requests.push_back("GET chain");
      json::Array entries;
      for (const auto& record : chain) entries.push_back(signed_::to_value(record));
      JsonValue body = JsonValue::object();
      body.set("entries", std::move(entries));
      return ok(json::to_text(body));
    }
    if (path == "account/data") {
      requests.push_back("GET account/data");
      // The ciphertext is empty at any version, so a test can use the number to say that data was
      // written, but nothing can be read from it.
      return ok(R"({"version":)" + std::to_string(data_version) + R"(,"ct":""})");
    }
    if (path == "account/keys" && r.method == "GET") {
      requests.push_back("GET account/keys");
      if (keys_answer) return ok(*keys_answer);
      JsonValue body = JsonValue::object();
      body.set("items", json::Array(items.begin(), items.end()));
      return ok(json::to_text(body));
    }
    if (path == "account/keys" && r.method == "POST") {
      const JsonValue body = json::parse(std::string_view(r.body));
      if (const JsonValue* set = json::get(body, "set")) {
        const std::string via = json::get_text(*set, "via");
        requests.push_back("set " + via);
        // Items needn't be well formed, because tests put up odd ones. One without a text via
        // simply doesn't match.
        auto same = std::find_if(items.begin(), items.end(), [&](const JsonValue& item) {
          const JsonValue* v = json::get(item, "via");
          return v && v->as_text() && *v->as_text() == via;
        });
        if (same != items.end())
          *same = *set;
        else
          items.push_back(*set);
      } else {
        const std::string via = json::get_text(body, "remove");
        requests.push_back("remove " + via);
        // Removing a via that isn't there still succeeds and is logged, so a test can expect
        // "remove recovery-next" even when no such item was put up.
        std::erase_if(items, [&](const JsonValue& item) {
          const JsonValue* v = json::get(item, "via");
          return v && v->as_text() && *v->as_text() == via;
        });
      }
      return ok("{}");
    }
    // Unknown paths get a 404 and leave no line in the log.
    return {404, R"({"error":"not-found"})", {}, std::nullopt};
  }
};

// One account on the key server, with a client of its first device and the chain that
// device's registration made, committed to `code`.
struct Account {
  // make() reads the code and fills the server's chain, so both are declared before the client and
  // are ready when it runs.
  explicit Account(const fs::path& folder) : client(make(folder)) {}

  Client make(const fs::path& folder) {
    store::create_private_folder(folder);
    crypto::Secret device = crypto::ed25519::generate();
    // The first entry commits to generation 1 of the recovery key, which is why a first recovery
    // has to be recover(1).
    server.chain = {identity::genesis_entry(device, "Corvane", "hs1.test", "ann.hs1.test",
                                            identity::recovery_commitment(code.secret, 1),
                                            platform::now())};
    // The account's ID is derived from the signed first entry, so the chain has to exist before
    // the client can be built.
    const std::string id = identity::id_of(signed_::to_text(server.chain[0]));
    const auto public_key = crypto::ed25519::public_key(device);
    // The device key is used here and for the public key above before it is moved into the client
    // below.
    auto context = mls::new_context(id, device, public_key);
    const std::string url = server.stub.url();
    return Client(folder, api::ApiClient(url, url + "/client/v1/"), "hs1.test", id, "ann.hs1.test",
                  std::move(device), std::move(context));
  }

  // Appends a chain entry signed by `signer`.
  void append(const crypto::Secret& signer, json::Array ops) {
    // Validating the chain so far gives the sequence number and digest the new entry has to link
    // to. It also means that a broken history stops the test here rather than in the code under
    // test.
    const identity::ChainState state = identity::validate_steps(server.chain);
    identity::ChainEntry entry;
    entry.seq = state.seq + 1;
    entry.ts = platform::now();
    entry.ops = std::move(ops);
    entry.id = state.id;
    entry.prev = state.digest;
    server.chain.push_back(identity::sign_entry(entry, signer));
  }
  // A recovery-signed entry of generation `n` committing to n + 1, as a recovery makes.
  void recover(std::uint32_t n) {
    // Generations have to be used in order without gaps: recover(2) signs with the key that
    // recover(1) committed to.
    append(identity::recovery_signing_key(code.secret, n),
           {identity::op::set_recovery(identity::recovery_commitment(code.secret, n + 1))});
  }

  Code code;
  KeyServer server;
  Client client;
};

crypto::Secret wrapping_key(const crypto::Secret& recovery_secret) {
  // Has to match the label and the length the client uses, or the wraps made here wouldn't open
  // there.
  static constexpr std::string_view info = "account wrap";
  return identity::hkdf_expand(recovery_secret.view(),
                               {reinterpret_cast<const std::uint8_t*>(info.data()), info.size()},
                               16);
}

// Wraps of `key` as a server may hold them.
JsonValue wrap(const Client& client, const Code& code, const crypto::Secret& key,
               std::string_view via = "recovery") {
  // The client's own function makes the "recovery" wrap. For another via the key is encrypted
  // again rather than relabelled, because the via is bound into the ciphertext. The commitment is
  // kept, so the wrap still names the same code.
  account::WrappedAccountKey w = recovery_wrap(client, code.secret, key);
  if (via != "recovery")
    w = account::wrap_key_with_commit(client.id, via, *w.commit, wrapping_key(code.secret).view(),
                                      key.view());
  return account::wrapped_key_json(w);
}
// A wrap under this code's key that names no code at all.
JsonValue wrap_without_commit(const Client& client, const Code& code, const crypto::Secret& key) {
  account::WrappedAccountKey w;
  w.via = "recovery";
  // The missing commitment is also missing from the authenticated data, so the wrap opens under
  // this code although it doesn't say so.
  w.ct = account::encrypt(wrapping_key(code.secret).view(),
                          account::key_aad(client.id, "recovery", std::nullopt), key.view());
  return account::wrapped_key_json(w);
}
// A wrap that names this code but doesn't open under it.
JsonValue spoiled(JsonValue item) {
  Bytes ct = json::get_bytes(item, "ct");
  // One flipped bit makes authenticated decryption fail, while the commitment still names this
  // code.
  ct.back() ^= 1;
  item.set("ct", JsonValue::bytes(ct));
  return item;
}
JsonValue passphrase_wrap(const Client& client, const crypto::Secret& key) {
  const account::PassphraseSettings settings{Bytes(16, 7), 8, 1, 1};
  // The wrapping key is random and dropped at once, so no recovery code can open this item.
  return account::wrapped_key_json(account::wrap_key_with_passphrase(
      client.id, "passphrase", crypto::random_secret(16).view(), key.view(), settings));
}

// Opens the server's "recovery" item with the code.
std::optional<crypto::Secret> opened(const Client& client, const Code& code,
                                     const std::vector<JsonValue>& items) {
  for (const JsonValue& item : items) {
    const account::WrappedAccountKey w = account::parse_wrapped_key(item);
    // Judges by the first item marked "recovery" and gives nothing if there is none.
    if (w.via == "recovery")
      return account::unwrap_key(w, client.id, wrapping_key(code.secret).view());
  }
  return std::nullopt;
}

TEST(AccountKey, MakesOneOnlyWhenTheServerHoldsNoWrap) {
  struct Case {
    const char* name;
    bool holds_key;
    bool server_has_wrap;
    std::string error;
    std::vector<std::string> requests;
  };
  // A new key is saved but not uploaded at this point, so the list of keys is the one request
  // expected. When a wrap exists, making a second key would split the account, and the user is
  // sent to another device or the recovery code instead.
  const Case cases[] = {
      {"held: no request", true, true, "", {}},
      {"none held, no wraps: a new key, saved, nothing uploaded",
       false,
       false,
       "",
       {"GET account/keys"}},
      {"none held, a wrap on the server",
       false,
       true,
       "your account key is on your other devices. Link this device from one of them, or enter "
       "your recovery code.",
       {"GET account/keys"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Account account(dir.path());
    const crypto::Secret key = crypto::random_secret(16);
    if (c.holds_key) account.client.account_key = key;
    if (c.server_has_wrap) account.server.put_items({wrap(account.client, account.code, key)});
    // Filled inside the call, so it stays empty when account_key throws.
    std::optional<crypto::Secret> answered;
    EXPECT_EQ(error_of([&] { answered = account_key(account.client); }), c.error);
    EXPECT_EQ(account.server.log(), c.requests);
    EXPECT_EQ(answered.has_value(), c.error.empty());
    EXPECT_EQ(account.client.account_key.has_value(), c.error.empty());
    if (answered) {
      EXPECT_EQ(*answered, *account.client.account_key);
    }
    if (c.holds_key) {
      EXPECT_EQ(*account.client.account_key, key);
    }
    // The file appears only when a key was made. A key that was already held causes no save, and a
    // refusal leaves nothing behind.
    EXPECT_EQ(fs::exists(dir.path() / "state.json"), c.error.empty() && !c.holds_key);
  }
}

TEST(UnwrapWithRecovery, TakesTheKeyFromTheRightWrapOrRefuses) {
  enum class Outcome { stored_key, new_key, none };
  struct Case {
    std::string name;
    // The items, from the client (for its ID), the code, the account key and another code.
    std::function<std::vector<JsonValue>(const Client&, const Code&, const crypto::Secret&,
                                         const Code&)>
        items;
    std::function<void(Account&)> history;  // more of the account's past, beyond registration
    std::string error;
    Outcome outcome;
    std::vector<std::string> requests;
  };
  // The new wrap goes up before the old one is removed. In the other order, a failure between the
  // two could leave the server without a copy that the code opens.
  const std::vector<std::string> rewrapped = {"GET account/keys", "set recovery",
                                              "remove recovery-next"};
  const std::vector<std::string> keys_only = {"GET account/keys"};
  // The table covers three situations. A wrap naming this code, or no code, is tried, and later
  // ones are tried when it fails to open. If none can be used, the error tells apart a foreign
  // code, a damaged wrap and a missing copy. With an empty list, the chain and the data version
  // decide whether the account ever had a key, and a new one is made only if neither shows a trace
  // of it.
  const std::vector<Case> cases = {
      {"a passphrase wrap, then the recovery wrap: opened with no further request",
       [](auto& c, auto& code, auto& key, auto&) {
         return std::vector{passphrase_wrap(c, key), wrap(c, code, key)};
       },
       {},
       "",
       Outcome::stored_key,
       keys_only},
      {"a recovery-next wrap that opens is replaced",
       [](auto& c, auto& code, auto& key, auto&) {
         return std::vector{wrap(c, code, key, "recovery-next")};
       },
       {},
       "",
       Outcome::stored_key,
       rewrapped},
      {"a recovery wrap that names no code is replaced",
       [](auto& c, auto& code, auto& key, auto&) {
         return std::vector{wrap_without_commit(c, code, key)};
       },
       {},
       "",
       Outcome::stored_key,
       rewrapped},
      {"a wrap naming another code isn't tried, even one this code would open",
       [](auto& c, auto& code, auto& key, auto& other) {
         JsonValue item = wrap(c, code, key, "recovery-next");
         // Changed after encryption, so the item names the other code while it was sealed under
         // this one.
         item.set("commit", JsonValue::bytes(identity::recovery_commitment(other.secret, 1)));
         return std::vector{item};
       },
       {},
       "your homeserver has no copy of your account key, though this account has had one; try "
       "again later or ask your server's admin",
       Outcome::none,
       keys_only},
      {"only wraps of another code",
       [](auto& c, auto&, auto& key, auto& other) {
         return std::vector{passphrase_wrap(c, key), wrap(c, other, key)};
       },
       {},
       "your account data is locked under another recovery code than this one, and can't be "
       "opened with it",
       Outcome::none,
       keys_only},
      {"a wrap that doesn't open, then one that does",
       [](auto& c, auto& code, auto& key, auto&) {
         return std::vector{spoiled(wrap(c, code, key)), wrap(c, code, key, "recovery-next")};
       },
       {},
       "",
       Outcome::stored_key,
       rewrapped},
      {"every wrap of this code fails to open",
       [](auto& c, auto& code, auto& key, auto& other) {
         return std::vector{spoiled(wrap(c, code, key)), wrap(c, other, key),
                            spoiled(wrap(c, code, key, "recovery-next"))};
       },
       {},
       "your homeserver served an account key that doesn't match your recovery code",
       Outcome::none,
       keys_only},
      {"an item that isn't a wrapped key, before one that would open",
       [](auto& c, auto& code, auto& key, auto&) {
         // A malformed item ends the call at once, and the good wrap behind it is not reached.
         return std::vector{json::parse(R"({"via":"recovery"})"), wrap(c, code, key)};
       },
       {},
       R"(missing byte field "ct")",
       Outcome::none,
       keys_only},
      {"only a passphrase wrap: the account has a key, so none is made",
       [](auto& c, auto&, auto& key, auto&) { return std::vector{passphrase_wrap(c, key)}; },
       {},
       "your homeserver has no copy of your account key, though this account has had one; try "
       "again later or ask your server's admin",
       Outcome::none,
       keys_only},
      {"only a device's wrap: the account has a key, so none is made",
       [](auto& c, auto& code, auto& key, auto&) {
         return std::vector{wrap(c, code, key, "device")};
       },
       {},
       "your homeserver has no copy of your account key, though this account has had one; try "
       "again later or ask your server's admin",
       Outcome::none,
       keys_only},
      {"no wraps, and the account never had one: a new key with its recovery wrap",
       [](auto&, auto&, auto&, auto&) { return std::vector<JsonValue>{}; },
       [](Account& a) { a.recover(1); },
       "",
       Outcome::new_key,
       {"GET account/keys", "GET chain", "GET account/data", "set recovery"}},
      {"no wraps, though a device was added",
       [](auto&, auto&, auto&, auto&) { return std::vector<JsonValue>{}; },
       [](Account& a) {
         // Signed by the first device and not by the recovery key. An added device is a sign that
         // a key was already shared, and the chain alone settles it, so the data version isn't
         // asked for.
         a.append(a.client.device, {identity::op::add_device(identity::DeviceKey{7}, "Laptop")});
         a.recover(1);
       },
       "your homeserver has no copy of your account key, though this account has had one; try "
       "again later or ask your server's admin",
       Outcome::none,
       {"GET account/keys", "GET chain"}},
      {"no wraps, though an earlier recovery made a key",
       [](auto&, auto&, auto&, auto&) { return std::vector<JsonValue>{}; },
       [](Account& a) {
         // One recovery is the one in progress and leaves open whether there was a key. The second
         // shows that an earlier recovery came before it, which would have made one.
         a.recover(1);
         a.recover(2);
       },
       "your homeserver has no copy of your account key, though this account has had one; try "
       "again later or ask your server's admin",
       Outcome::none,
       {"GET account/keys", "GET chain"}},
      {"no wraps, though account data was written under a key",
       [](auto&, auto&, auto&, auto&) { return std::vector<JsonValue>{}; },
       [](Account& a) {
         a.recover(1);
         // The chain looks like that of an account without a key, so the version has to be read as
         // well, and 3 shows that data was written under one.
         a.server.data_version = 3;
       },
       "your homeserver has no copy of your account key, though this account has had one; try "
       "again later or ask your server's admin",
       Outcome::none,
       {"GET account/keys", "GET chain", "GET account/data"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Account account(dir.path());
    const Code other;
    const crypto::Secret key = crypto::random_secret(16);
    // The history comes before the call, so the chain already holds the recovery that unwrapping
    // follows.
    if (c.history) c.history(account);
    account.server.put_items(c.items(account.client, account.code, key, other));
    account.server.clear_log();

    EXPECT_EQ(error_of([&] { unwrap_with_recovery(account.client, account.code.secret); }),
              c.error);
    EXPECT_EQ(account.server.log(), c.requests);
    const auto& held = account.client.account_key;
    switch (c.outcome) {
      case Outcome::stored_key:
        ASSERT_TRUE(held);
        EXPECT_EQ(*held, key);
        break;
      case Outcome::new_key:
        ASSERT_TRUE(held);
        // No item held the test's key in this case, so equality would mean that the new key wasn't
        // random.
        EXPECT_NE(*held, key);
        EXPECT_EQ(held->size(), 16u);
        break;
      case Outcome::none:
        EXPECT_FALSE(held);
        break;
    }
    // Whatever the client now holds, the server's recovery wrap of this code opens to it.
    if (held && c.requests.size() > 1) {
      const auto stored = opened(account.client, account.code, account.server.stored_items());
      ASSERT_TRUE(stored);
      EXPECT_EQ(*stored, *held);
    }
  }
}

TEST(UnwrapWithRecovery, NeedsTheItemsList) {
  test::TempDir dir;
  Account account(dir.path());
  // Replaces the whole reply, because the normal handler would include a list of items even when
  // it is empty.
  account.server.keys_answer = "{}";
  EXPECT_EQ(error_of([&] { unwrap_with_recovery(account.client, account.code.secret); }),
            R"(missing array field "items")");
  EXPECT_FALSE(account.client.account_key);
}

TEST(IsRecoverable, LooksForARecoveryWrap) {
  struct Case {
    const char* name;
    std::string answer;
    std::string error;
    bool recoverable;
  };
  // A wrap under "recovery" is the only kind that counts, so "recovery-next" alone gives false.
  // Items that are numbers or have no text via are skipped without an error. The ciphertext isn't
  // looked at, as the last good item has none.
  const Case cases[] = {
      {"no items", R"({"items":[]})", "", false},
      {"a passphrase wrap", R"({"items":[{"via":"passphrase","ct":""}]})", "", false},
      {"a recovery-next wrap", R"({"items":[{"via":"recovery-next","ct":""}]})", "", false},
      {"items without a text via, then a recovery wrap",
       R"({"items":[{"via":5},7,{"ct":""},{"via":"recovery"}]})", "", true},
      {"no items list", R"({"item":[]})", R"(missing array field "items")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Account account(dir.path());
    account.server.keys_answer = c.answer;
    // Stays false if the call throws, which is what the case without a list expects.
    bool answer = false;
    EXPECT_EQ(error_of([&] { answer = is_recoverable(account.client); }), c.error);
    EXPECT_EQ(answer, c.recoverable);
  }
}

TEST(RewrapForRecovery, NeedsAKey) {
  test::TempDir dir;
  Account account(dir.path());
  EXPECT_EQ(error_of([&] { rewrap_for_recovery(account.client, account.code.secret); }),
            "no account key");
  // The key is checked first, so nothing is sent.
  EXPECT_TRUE(account.server.log().empty());
}

TEST(ProtectAccountKey, ChecksTheWordsAgainstTheChainBeforeWriting) {
  struct Case {
    std::string name;
    std::uint32_t recoveries;  // recoveries the account went through
    bool other_words;
    bool holds_key;
    std::string error;
    std::vector<std::string> requests;
  };
  // The chain is read first, so words that don't belong to the account are refused before the
  // server's wrap is overwritten.
  const std::vector<std::string> protect = {"GET chain", "set recovery", "remove recovery-next"};
  const std::vector<Case> cases = {
      {"another account's words",
       0,
       true,
       true,
       "those words don't match this account's recovery code",
       {"GET chain"}},
      {"another account's words, after a recovery",
       1,
       true,
       false,
       "those words don't match this account's recovery code",
       {"GET chain"}},
      {"the right words", 0, false, true, "", protect},
      {"the right words after one recovery", 1, false, true, "", protect},
      {"the right words after three recoveries", 3, false, true, "", protect},
      {"the right words on a device without a key: a new key, then its wrap",
       2,
       false,
       false,
       "",
       {"GET chain", "GET account/keys", "set recovery", "remove recovery-next"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Account account(dir.path());
    // After three recoveries the chain commits to generation 4, so comparing the words with
    // generation 1 alone would refuse the right code.
    for (std::uint32_t n = 1; n <= c.recoveries; ++n) account.recover(n);
    const crypto::Secret key = crypto::random_secret(16);
    if (c.holds_key) account.client.account_key = key;
    const Code other;
    const Code& typed = c.other_words ? other : account.code;

    EXPECT_EQ(error_of([&] { protect_account_key(account.client, typed.words); }), c.error);
    EXPECT_EQ(account.server.log(), c.requests);
    // Success saves the profile even if the key was already held, and a refusal writes nothing.
    EXPECT_EQ(fs::exists(dir.path() / "state.json"), c.error.empty());
    if (!c.error.empty()) {
      // A refusal must not make a key on a device that had none, nor drop one that was there.
      EXPECT_EQ(account.client.account_key.has_value(), c.holds_key);
      continue;
    }
    ASSERT_TRUE(account.client.account_key);
    if (c.holds_key) {
      EXPECT_EQ(*account.client.account_key, key);
    }
    // Opened with the account's own code, which shows that the upload holds the key now on the
    // device and not another one.
    const auto stored = opened(account.client, account.code, account.server.stored_items());
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, *account.client.account_key);
  }
}

TEST(ProtectAccountKey, WordsThatArentACodeGetTheParsersText) {
  test::TempDir dir;
  Account account(dir.path());
  // Cuts off the last word, which leaves a code of real words that is one too short.
  const std::string eleven = account.code.words.substr(0, account.code.words.rfind(' '));
  for (const std::string& words : {std::string("not a recovery code at all"), eleven}) {
    // The parser is asked first, so the expected text follows its wording, and the assertion below
    // makes sure that it does refuse these words.
    const std::string parser = error_of([&] { identity::parse_recovery_code(words); });
    ASSERT_FALSE(parser.empty());
    EXPECT_EQ(error_of([&] { protect_account_key(account.client, words); }), parser);
  }
  // Parsing comes before the chain is fetched, so a typing mistake costs no request.
  EXPECT_TRUE(account.server.log().empty());
}

}  // namespace
}  // namespace corvane::client::backup
