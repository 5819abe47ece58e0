/*
 * Checks verification by a scanned QR code: first how the scanned text is parsed into an identity
 * ID, then what it does to a client that has a round open with the contact. The contact's ID
 * records the devices on their chain, ends the open round and leaves one note. Another account's
 * ID returns false, while text that is no ID and a chain that can't be read throw, and none of
 * these changes the state.
 */
#include "core/client/verify/scan.h"

#include <gtest/gtest.h>

#include "core/platform/clock.h"
#include "tests/core/client/verify/contact_fixture.h"
#include "tests/support/chain_server.h"
#include "tests/support/error_of.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_chain.h"

namespace corvane::client::verify {
namespace {

using test::error_of;

constexpr std::string_view not_a_code =
    "That isn't a Corvane verification code. Scan the QR code their app shows under Compare in "
    "person.";

TEST(VerifyScan, ParsesOnlyIdentityIds) {
  const std::string id = "qd:abcdefghijklmnopqrstuvwx";
  struct Case {
    std::string text;
    std::optional<std::string> parsed;
  };
  // A valid ID has 27 characters: "qd:" and 24 from a-z and 2-7. Whitespace is trimmed at the
  // ends, but a space inside spoils the ID.
  const Case cases[] = {
      {id, id},
      {"  " + id + "\n\t", id},
      {"qd:abcdefghijklmnopqrstuv23", "qd:abcdefghijklmnopqrstuv23"},
      {"qd:abcdefghijklmnopqrstuvw", std::nullopt},    // 26 characters
      {"qd:abcdefghijklmnopqrstuvwxy", std::nullopt},  // 28 characters
      {"qd:ABCDEFGHIJKLMNOPQRSTUVWX", std::nullopt},
      {"QD:abcdefghijklmnopqrstuvwx", std::nullopt},
      {"qd:abcdefghijklmnopqrstuv18", std::nullopt},  // 1 and 8 aren't base32
      {"qd:abcdefghijkl mnopqrstuvwx", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_qr_text(c.text), c.parsed) << "\"" << c.text << "\"";
}

class ScanTest : public WithContact {
 protected:
  // The base SetUp has to run first, since it fills in the key this round is stored under. The
  // round has no code yet: scanning doesn't depend on one.
  void SetUp() override {
    WithContact::SetUp();
    VerifyState round;
    round.id.fill(1);
    round.mine = crypto::Secret(Bytes(32, 2));
    client.rounds.emplace(key, round);
  }
  // Counts messages of every kind, which is enough because the tests themselves put none into the
  // chat.
  std::size_t note_count() const { return client.chats.at(key).messages.size(); }
};

TEST_F(ScanTest, TheContactsCodeVerifiesThem) {
  EXPECT_TRUE(verify_scanned(client, key, " " + bob_id + "\n"));
  ASSERT_TRUE(client.verified.contains(bob_id));
  EXPECT_EQ(client.verified.at(bob_id).devices, identity::device_keys(bob.state()));
  EXPECT_FALSE(client.rounds.contains(key));
  ASSERT_EQ(note_count(), 1u);
  EXPECT_EQ(client.chats.at(key).messages[0].body, "You verified @bob.hs2.test in person.");
}

TEST_F(ScanTest, AnythingElseChangesNothing) {
  const auto rounds = client.rounds;
  // Another account's code is no error, just not a match.
  EXPECT_FALSE(verify_scanned(client, key, test::fresh_identity_id()));
  // The last text is the contact's own ID without its first letter, so a near miss is an error
  // too, not a mere mismatch.
  for (const std::string& text : std::vector<std::string>{"hello", "https://example.org", bob_id.substr(1)})
    EXPECT_EQ(error_of([&] { verify_scanned(client, key, text); }), not_a_code) << text;
  // The contact's code while their chain can't be read: tried again later.
  server.set_down(true);
  EXPECT_NE(error_of([&] { verify_scanned(client, key, bob_id); }), "");
  EXPECT_TRUE(client.verified.empty());
  EXPECT_EQ(client.rounds, rounds);
  EXPECT_EQ(note_count(), 0u);
}

}  // namespace
}  // namespace corvane::client::verify
