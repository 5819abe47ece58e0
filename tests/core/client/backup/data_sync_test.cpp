/*
 * Checks how fetch_account_data brings the server's account data into a client. A stub HTTP server
 * answers with the text in `answer`, which `serve` replaces with a freshly encrypted copy. The
 * tests set the client's held data and version, fetch, and then compare both, so a refused copy
 * has to leave them as they were.
 */
#include "core/client/backup/data_sync.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "core/account.h"
#include "crypto/random.h"
#include "tests/support/error_of.h"
#include "tests/support/http_stub.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client::backup {
namespace {

using test::error_of;

// A client whose homeserver answers GET "account/data" with whatever the test sets.
class FetchAccountData : public ::testing::Test {
 protected:
  // The client is built from the folder and the server's address, so `dir` and `server` have to
  // stay declared before it. The handler reads `answer` under the lock that `serve` takes to
  // replace it.
  FetchAccountData() : client(test::offline_client(dir.path(), "me.hs1.test", server.url())) {
    server.set_handler([this](const test::StubRequest&) {
      std::lock_guard lock(mutex);
      return test::StubResponse{200, answer, {}, {}};
    });
  }

  // The server's copy: `data` encrypted under `key` for `version` (as `aad_version` says).
  void serve(const AccountData& data, std::uint64_t version, const crypto::Secret& key,
             std::uint64_t aad_version) {
    const std::string text = account_data_json(data);
    const Bytes ct = account::encrypt(
        key.view(), account::data_aad(client.id, aad_version),
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // The version goes out in the clear here and is also bound into the ciphertext through the
    // additional data. Two different arguments make a copy whose stated version doesn't match its
    // seal.
    json::JsonValue body = json::JsonValue::object();
    body.set("version", version);
    body.set("ct", json::JsonValue::bytes(ct));
    std::lock_guard lock(mutex);
    answer = json::to_text(body);
  }

  static AccountData nicknamed(std::string name) {
    AccountData d;
    d.nicknames["qd:aaaaaaaaaaaaaaaaaaaaaaaa"] = std::move(name);
    return d;
  }

  test::TempDir dir;
  test::HttpStub server;
  Client client;
  std::mutex mutex;
  // Version 0 comes without a `ct`, so until `serve` is called there is nothing to decrypt.
  std::string answer = R"({"version":0})";
  crypto::Secret key = crypto::random_secret(16);
};

TEST_F(FetchAccountData, WithoutAnAccountKeyNothingIsAsked) {
  fetch_account_data(client);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FetchAccountData, TheServersVersionReplacesTheHeldOne) {
  client.account_key = key;
  client.account = nicknamed("held");
  client.account_version = 2;

  fetch_account_data(client);  // version 0: nothing written yet, nothing changes
  EXPECT_EQ(client.account, nicknamed("held"));
  EXPECT_EQ(client.account_version, 2u);

  serve(nicknamed("newer"), 3, key, 3);
  fetch_account_data(client);
  EXPECT_EQ(client.account, nicknamed("newer"));
  EXPECT_EQ(client.account_version, 3u);
}

TEST_F(FetchAccountData, ACopyThatIsOlderOrDoesntDecryptIsRefusedAndChangesNothing) {
  client.account_key = key;
  client.account = nicknamed("held");
  client.account_version = 5;
  struct Case {
    const char* what;
    std::uint64_t version, aad_version;
    bool other_key;
    std::string error;
  };
  // Each case breaks one rule while the client holds version 5. Version 4 is sealed correctly, so
  // only the comparison with 5 can refuse it. Version 6 is new enough, so the other two fail at
  // decryption: one is sealed for 7, the other under a key the client doesn't have.
  const Case cases[] = {
      {"an older version", 4, 4, false,
       "your homeserver served an older copy of your account data (version 4, but this device "
       "has seen version 5)"},
      {"sealed for another version", 6, 7, false,
       "your homeserver served account data that doesn't decrypt: couldn't decrypt: wrong key, "
       "or the server changed or swapped it"},
      {"under another key", 6, 6, true,
       "your homeserver served account data that doesn't decrypt: couldn't decrypt: wrong key, "
       "or the server changed or swapped it"},
  };
  for (const auto& c : cases) {
    serve(nicknamed("served"), c.version, c.other_key ? crypto::random_secret(16) : key,
          c.aad_version);
    EXPECT_EQ(error_of([&] { fetch_account_data(client); }), c.error) << c.what;
    EXPECT_EQ(client.account, nicknamed("held")) << c.what;
    EXPECT_EQ(client.account_version, 5u) << c.what;
  }
}

}  // namespace
}  // namespace corvane::client::backup
