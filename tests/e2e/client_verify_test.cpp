// Verifying a contact in person, between accounts of two devices each on two homeservers:
// compared codes through the real inbox passes, a scanned QR text, and what a device the
// contact adds afterwards does to the verification.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/client/contacts/contacts.h"
#include "core/client/contacts/invites.h"
#include "core/client/devices/sync_contacts.h"
#include "core/client/verify/rounds.h"
#include "core/client/verify/scan.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/growing_chains.h"
#include "tests/e2e/support/inbox.h"
#include "tests/e2e/support/server_proxy.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"
#include "tests/testserver/support/test_account.h"

namespace corvane::client {
namespace {

using json::JsonValue;

using test::GrowingChains;

std::set<identity::DeviceKey> keys_of(const std::vector<Client>& devices) {
  std::set<identity::DeviceKey> keys;
  for (const auto& d : devices) keys.insert(d.device_key);
  return keys;
}

class Verification : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_clock_offset(0); }
  void TearDown() override { platform::set_clock_offset(0); }

  std::vector<Client*> everyone() { return {&ann[0], &ann[1], &bob[0], &bob[1]}; }
  // Ann asks Bob and he accepts. Where each account lives is known on every device, as the
  // device that met the other account learns it; Ann's laptop reads her contact list first, so
  // that it takes the direct chat's Welcome from Bob.
  void befriend() {
    for (Client* a : everyone())
      for (Client* b : everyone())
        a->chain_homes[b->id] = b->handle.substr(b->handle.find('.') + 1);
    contacts::send_request(ann[0], contacts::create_invite(bob[0], std::nullopt, false));
    test::sync_once(bob[0]);
    contacts::accept_request(bob[0], ann[0].id);
    devices::sync_contacts(ann[1]);
    for (Client* c : {&ann[1], &bob[1], &ann[0]}) {
      const auto events = test::sync_once(*c);
      ASSERT_TRUE(std::any_of(events.begin(), events.end(), [](const ClientEvent& e) {
        return std::holds_alternative<event::Joined>(e);
      })) << c->handle << " didn't join the direct chat";
    }
  }

  // The code the device shows for the chat; a failed test when it shows none.
  static std::string code_on(const Client& c, const std::string& key) {
    const auto shown = verify::shown_code(c, key);
    if (!shown || !std::holds_alternative<verify::Code>(*shown)) {
      ADD_FAILURE() << c.handle << " shows no code";
      return "";
    }
    return std::get<verify::Code>(*shown).text;
  }

  test::TempDir dir;
  test::TwoServers servers;
  std::vector<Client> ann = test::multi_device(servers.hs1, dir.path(), "ann", 2);
  std::vector<Client> bob = test::multi_device(servers.hs2, dir.path(), "bob", 2);
  bool contacts = (befriend(), true);
  std::string with_bob = "d:" + bob[0].id;
  std::string with_ann = "d:" + ann[0].id;
};

TEST_F(Verification, BothSidesStartAtOnceAndEveryDeviceEndsVerified) {
  verify::start(ann[0], with_bob);
  verify::start(bob[0], "ann.hs1.test");
  const verify::RoundId first =
      std::min(ann[0].rounds.at(with_bob).id, bob[0].rounds.at(with_ann).id);
  // The laptops are asleep meanwhile.
  test::sync_until_quiet({&ann[0], &bob[0]});

  // The round with the smaller ID survives on both phones, and they agree on its code.
  EXPECT_EQ(ann[0].rounds.at(with_bob).id, first);
  EXPECT_EQ(bob[0].rounds.at(with_ann).id, first);
  const std::string code = code_on(ann[0], with_bob);
  EXPECT_EQ(code.size(), 9u);
  EXPECT_EQ(code_on(bob[0], with_ann), code);
  verify::confirm(ann[0], with_bob, true);
  verify::confirm(bob[0], with_ann, true);
  test::sync_until_quiet(everyone());

  // Then on the laptops; Bob's laptop is the first of his devices to answer.
  verify::start(ann[1], "bob.hs2.test");
  test::sync_once(bob[1]);
  test::sync_until_quiet(everyone());
  EXPECT_EQ(code_on(bob[1], with_ann), code_on(ann[1], with_bob));
  verify::confirm(ann[1], with_bob, true);
  verify::confirm(bob[1], with_ann, true);

  for (Client* c : {&ann[0], &ann[1]}) {
    SCOPED_TRACE(c->handle);
    ASSERT_TRUE(c->verified.contains(bob[0].id));
    EXPECT_EQ(c->verified.at(bob[0].id).devices, keys_of(bob));
    EXPECT_FALSE(c->verified.at(bob[0].id).changed);
    EXPECT_TRUE(test::has_note(*c, with_bob, "You verified @bob.hs2.test."));
  }
  for (Client* c : {&bob[0], &bob[1]}) {
    SCOPED_TRACE(c->handle);
    ASSERT_TRUE(c->verified.contains(ann[0].id));
    EXPECT_EQ(c->verified.at(ann[0].id).devices, keys_of(ann));
    EXPECT_TRUE(test::has_note(*c, with_ann, "You verified @ann.hs1.test."));
  }
}

TEST_F(Verification, AMismatchTriesOnceMoreThenWarnsAndKeepsAVerificationThatHolds) {
  ASSERT_TRUE(verify::verify_scanned(ann[0], with_bob, bob[0].id));
  const VerifiedDevices before = ann[0].verified.at(bob[0].id);

  verify::start(ann[0], with_bob);
  test::sync_until_quiet(everyone());
  code_on(ann[0], with_bob);
  verify::confirm(ann[0], with_bob, false);
  EXPECT_EQ(verify::stage(ann[0], with_bob), 1) << "a second attempt";
  test::sync_until_quiet(everyone());
  EXPECT_EQ(verify::stage(bob[0], with_ann), 1) << "Bob's phone joins it as a retry";
  code_on(ann[0], with_bob);
  verify::confirm(ann[0], with_bob, false);

  EXPECT_EQ(verify::shown_code(ann[0], with_bob), std::nullopt);
  EXPECT_TRUE(test::has_note(ann[0], with_bob,
                             "The verification codes didn't match. Someone may be in the middle of "
                             "this chat: don't share anything sensitive until you've verified in "
                             "person."));
  // Bob's devices are the ones Ann scanned: the mismatch alone doesn't undo that.
  EXPECT_EQ(ann[0].verified.at(bob[0].id), before);
}

TEST_F(Verification, AScannedCodeVerifiesAndANewDeviceOfTheContactIsNoticed) {
  GrowingChains hs1{servers.hs1};
  for (Client& c : ann) {
    api::ApiClient through(hs1.url(), "");
    through.set_token(c.api.token());
    c.api = std::move(through);
  }

  EXPECT_EQ(test::error_of([&] { verify::verify_scanned(ann[0], with_bob, "ann.hs1.test"); }),
            "That isn't a Corvane verification code. Scan the QR code their app shows under "
            "Compare in person.");
  EXPECT_FALSE(verify::verify_scanned(ann[0], with_bob, ann[0].id)) << "Ann's own code";
  EXPECT_FALSE(ann[0].verified.contains(bob[0].id));
  for (Client& c : ann) {
    ASSERT_TRUE(verify::verify_scanned(c, "bob.hs2.test", "  " + bob[0].id + "\n"));
    EXPECT_EQ(c.verified.at(bob[0].id).devices, keys_of(bob));
    EXPECT_TRUE(test::has_note(c, with_bob, "You verified @bob.hs2.test in person."));
  }

  // Bob adds a tablet; his server tells Ann's devices that his account changed.
  auto [secret, tablet] = test::new_device();
  hs1.append(bob[0], {identity::op::add_device(tablet, "tablet")});
  JsonValue notice = JsonValue::object();
  notice.set("t", "chain-update");
  notice.set("id", bob[0].id);
  JsonValue body = JsonValue::object();
  body.set("account", ann[0].id);
  body.set("notice", notice);
  ASSERT_EQ(servers.hs1.admin("inject", body).first, 200);

  const std::string alert =
      "@bob.hs2.test has a device you didn't verify. If you didn't expect that, ask them about "
      "it, then verify them again.";
  for (Client& c : ann) {
    SCOPED_TRACE(c.handle);
    const auto events = test::sync_once(c);
    const auto alerts = std::count_if(events.begin(), events.end(), [&](const ClientEvent& e) {
      const auto* a = std::get_if<event::AccountAlert>(&e);
      return a != nullptr && a->level == "notice" && a->text == alert;
    });
    EXPECT_EQ(alerts, 1);
    EXPECT_TRUE(c.verified.at(bob[0].id).changed);
    EXPECT_EQ(c.verified.at(bob[0].id).devices, keys_of(bob)) << "what the user verified";
  }
}

}  // namespace
}  // namespace corvane::client
