// Approving a new device against a stand-in homeserver that keeps the account's chain, hands
// out whatever proof a test left for the new device and answers "send" as told: the link code
// checks, each check of the proof in its order, the single add-device entry and the bundle.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>

#include "core/client/devices/approval.h"
#include "core/client/devices/codes.h"
#include "core/client/devices/new_device.h"
#include "core/client/link_code.h"
#include "core/platform/clock.h"
#include "core/signed.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "tests/support/error_of.h"
#include "tests/support/http_stub.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_chain.h"

namespace corvane::client::devices {
namespace {

using json::JsonValue;

// Client URLs are built with this prefix in the fixture, and the stub strips it again before
// choosing a route, so "/client/v1/chain/append" is matched as "chain/append".
constexpr std::string_view api_base = "/client/v1/";

test::StubResponse answer(int status, const JsonValue& body) {
  return {
      status, json::to_text(body), {{"Content-Type", "application/quendary+json"}}, std::nullopt};
}

// Serves both for a target that matches no route and for a proof that no test has left yet.
test::StubResponse not_found() {
  return {404,
          R"({"error":"not-found","msg":"none"})",
          {{"Content-Type", "application/quendary+json"}},
          std::nullopt};
}

// The account's homeserver as far as approving needs one.
class Homeserver {
 public:
  // The handler captures this object's address, so a Homeserver has to stay where it was built for
  // as long as the stub can answer.
  explicit Homeserver(test::TestChain& account) : account_(account) {
    stub_.set_handler([this](const test::StubRequest& r) { return handle(r); });
  }
  std::string url() const { return stub_.url(); }

  // Replaces whatever proof was there before; nullopt makes the proof route answer 404 again.
  void leave_proof(std::optional<JsonValue> proof) {
    std::lock_guard lock(mutex_);
    proof_ = std::move(proof);
  }
  // The next answers to "send", in order; "sent" once they run out.
  void answer_send(JsonValue results) {
    std::lock_guard lock(mutex_);
    send_answers_.push_back(std::move(results));
  }
  // Hands out a copy made under the lock, so a test can go through it while later requests are
  // still being recorded.
  std::vector<JsonValue> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::size_t appends() const {
    std::lock_guard lock(mutex_);
    return appends_;
  }

 private:
  // Holds the mutex for the whole request. The public accessors take the same non-recursive mutex,
  // so nothing in here may call them.
  test::StubResponse handle(const test::StubRequest& r) {
    std::lock_guard lock(mutex_);
    if (!r.target.starts_with(api_base)) return not_found();
    const std::string path = r.target.substr(api_base.size());
    // What follows "chain/" isn't looked at: every GET gets the whole chain of the one account.
    if (r.method == "GET" && path.starts_with("chain/")) {
      json::Array entries;
      // Read afresh on each request, so entries a test appends to the account directly are served
      // as well as those posted by the client.
      for (const auto& record : account_.chain) entries.push_back(signed_::to_value(record));
      JsonValue body = JsonValue::object();
      body.set("entries", std::move(entries));
      return answer(200, body);
    }
    if (r.method == "POST" && path == "chain/append") {
      // The entry goes onto the test's own chain without being checked against the earlier ones
      // here, so account.state() reflects what the client posted.
      account_.chain.push_back(signed_::parse(*json::get(json::parse(r.body), "entry")));
      // Counts only entries that came in by request; account.append() in a test leaves it
      // unchanged.
      ++appends_;
      return answer(200, JsonValue::object());
    }
    if (r.method == "GET" && path.starts_with("link/proof/")) {
      // The rest of the path is ignored too, so a proof is found whichever device is asked about.
      if (!proof_) return not_found();
      JsonValue body = JsonValue::object();
      body.set("proof", *proof_);
      return answer(200, body);
    }
    if (r.method == "POST" && path == "send") {
      // Recorded before the answer is chosen, so a send that is told it failed still counts in
      // sent().
      sent_.push_back(json::parse(r.body));
      JsonValue results = json::parse(R"([{"status":"sent"}])");
      if (!send_answers_.empty()) {
        results = std::move(send_answers_.front());
        send_answers_.pop_front();
      }
      JsonValue body = JsonValue::object();
      body.set("results", std::move(results));
      return answer(200, body);
    }
    return not_found();
  }

  test::TestChain& account_;
  mutable std::mutex mutex_;
  std::optional<JsonValue> proof_;
  std::deque<JsonValue> send_answers_;
  std::vector<JsonValue> sent_;
  std::size_t appends_ = 0;
  // Declared last so that it is destroyed first, while the mutex and the records its handler uses
  // still exist.
  test::HttpStub stub_;
};

// A new device as it shows itself: its key, its HPKE key pair and its link code.
struct NewDevice {
  // Members are initialised in the order declared, and that order matters: the public key derives
  // from this secret, and the hash from the HPKE pair.
  crypto::Secret key = crypto::ed25519::generate();
  identity::DeviceKey device = crypto::ed25519::public_key(key);
  mls::HpkeKeyPair hpke = mls::hpke_keypair();
  // The link code carries this hash rather than the HPKE key itself; the key arrives later in the
  // proof and has to match it.
  identity::Digest hash = identity::sha256(std::span<const std::uint8_t>(hpke.public_key));
  std::string code() const { return link_code_text(device, hash, "hs1.test"); }
};

// "link-" and the grouped base32 of the device key alone, as older devices showed it.
std::string older_code(const identity::DeviceKey& key) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string text;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : key) {
    buffer = (buffer << 8) | b;
    bits += 8;
    // Emits five bits at a time from the top of those pending. A first byte of 0xFF gives (0xFF >>
    // 3) & 31 = 31, which is '7', and leaves three bits for the next byte. At most 12 bits are
    // ever pending, so older bits shifted out of the buffer don't matter.
    while (bits >= 5) {
      text += alphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Pads the leftover bits with zeros on the right and adds no "=". A 32-byte key is 256 bits: 51
  // full characters and one bit over, which makes 52 characters.
  if (bits > 0) text += alphabet[(buffer << (5 - bits)) & 31];
  std::string grouped;
  for (const auto& chunk : chunk_text(text, 4)) grouped += (grouped.empty() ? "" : "-") + chunk;
  return "link-" + grouped;
}

// The client acts as the account's first device, dev1, and approves `fresh`. Each test gets its
// own chain, server and keys.
class Approval : public ::testing::Test {
 protected:
  // Points the client at the stub and gives it a random account key, which the bundle test later
  // expects to find in what was sent.
  Approval() {
    client.api = api::ApiClient(server.url(), server.url() + std::string(api_base));
    client.account_key = crypto::Secret(crypto::random_bytes(16));
  }

  // A proof body {id, hpke, ts, code?} signed by `signer`.
  JsonValue proof(const crypto::Secret& signer, std::optional<std::string> code = std::nullopt,
                  const std::function<void(JsonValue&)>& edit = {}) const {
    JsonValue body = JsonValue::object();
    body.set("id", client.id);
    body.set("hpke", JsonValue::bytes(fresh.hpke.public_key));
    body.set("ts", platform::now());
    // Without a code the member is left out altogether rather than set to an empty text.
    if (code) body.set("code", *code);
    // Edits happen before signing, so an edited proof still has a valid signature and gets as far
    // as the checks of its contents.
    if (edit) edit(body);
    return signed_::to_value(signed_::sign("link-proof", body, signer));
  }

  // Reads the server's side of the chain, not the client's idea of it.
  std::vector<std::string> names_on_chain() const {
    std::vector<std::string> names;
    for (const auto& [key, name] : account.state().devices) names.push_back(name);
    return names;
  }

  // The order of these members is needed: the server refers to the account, and the client is
  // built from the directory, the server's URL and the account.
  test::TempDir dir;
  // The chain starts in the past so that a test can add an entry at now - 50 that is later than
  // the start and still not in the future.
  test::TestChain account{"hs1.test", "ann.hs1.test", platform::now() - 100};
  Homeserver server{account};
  Client client = new_device_client(dir.path(), server.url(), "hs1.test", account.state().id,
                                    "ann.hs1.test", account.dev1);
  NewDevice fresh;
};

TEST_F(Approval, TheLinkCodeMustNameThisServerAndADeviceNotYetOnTheAccount) {
  account.append(account.dev1, {identity::op::add_device(test::pub(account.dev2), "phone")},
                 platform::now() - 50);
  // A well-formed code for this server whose only trouble is its device key, which the entry above
  // put on the chain.
  const std::string dev2_code = link_code_text(test::pub(account.dev2), fresh.hash, "hs1.test");
  EXPECT_EQ(test::error_of([&] {
              start_approval(client, link_code_text(fresh.device, fresh.hash, "hs2.test"), "x",
                             false);
            }),
            "that device is signing in through hs2.test, but your account is on hs1.test");
  EXPECT_EQ(test::error_of([&] { start_approval(client, dev2_code, "x", false); }),
            "that device is already signed in");
  EXPECT_EQ(test::error_of([&] { start_approval(client, "link-ABCD-EFGH", "x", false); }),
            "that link code is the wrong length");

  struct Case {
    std::string name;
    std::string code;
    bool scanned;
    bool typed_code;  // whether the user has a code to type on the new device
  } cases[] = {
      {"typed", fresh.code(), false, true},
      {"scanned", fresh.code(), true, false},
      {"an older code scanned still needs the typed code", older_code(fresh.device), true, true},
  };
  // An empty code in the result is what says that nothing has to be typed. Scanning alone doesn't
  // bring that about: the older code, which has no HPKE hash, still gets one.
  for (const auto& c : cases) {
    const PendingApproval p = start_approval(client, c.code, "  Laptop \n", c.scanned);
    EXPECT_EQ(p.name, "Laptop") << c.name;
    EXPECT_EQ(p.device, fresh.device) << c.name;
    EXPECT_EQ(!p.code.empty(), c.typed_code) << c.name;
    if (c.typed_code) {
      // The code is eight characters long once normalized, however it is grouped for showing.
      EXPECT_EQ(normalize_code(p.code).size(), 8u) << c.name;
    }
  }
}

TEST_F(Approval, EachCheckOfTheProofInItsOrderBeforeAnythingIsAdded) {
  const PendingApproval p = start_approval(client, fresh.code(), "Laptop", false);
  // The right code goes into nearly every proof below, so each case fails on the check it names
  // and not on the code.
  const std::string typed = normalize_code(p.code);
  // Takes the signer's public key out of a valid record and names a key id in its place. The erase
  // relies on "k" being there, since erasing end() is undefined.
  JsonValue by_kid = proof(fresh.key, typed);
  by_kid.as_object()->erase(std::find_if(by_kid.as_object()->begin(), by_kid.as_object()->end(),
                                         [](const json::Member& m) { return m.first == "k"; }));
  by_kid.set("kid", "server-key-1");
  // The body swapped for another account's after signing.
  JsonValue forged = proof(fresh.key, typed);
  // Only the body text is taken from the second record, so the first one's signature no longer
  // fits. The expected error is the signature's, not "for another account", which shows the
  // signature is checked before the contents.
  forged.set(
      "b", json::get_text(
               proof(fresh.key, typed, [](JsonValue& b) { b.set("id", "qd:someone-else"); }), "b"));
  struct Case {
    std::string name;
    std::optional<JsonValue> proof;  // none: the server has none
    std::string error;               // empty: not yet (false)
  } cases[] = {
      {"no proof yet", std::nullopt, ""},
      {"a proof named by key id", by_kid, "signed: k isn't a public key"},
      {"a proof of another type",
       signed_::to_value(signed_::sign("contact-request", json::parse(R"({"id":"x"})"), fresh.key)),
       "signed: type"},
      {"a proof whose body was changed after signing", forged, "signed: bad signature"},
      {"a proof from another key naming this account", proof(account.stranger, typed),
       "the proof isn't from the device being approved"},
      {"a proof for another account",
       proof(fresh.key, typed, [](JsonValue& b) { b.set("id", "qd:someone-else"); }),
       "the proof is for another account"},
      {"another HPKE key than the code's",
       proof(fresh.key, typed,
             [](JsonValue& b) { b.set("hpke", JsonValue::bytes(mls::hpke_keypair().public_key)); }),
       "the key the new device left on the server doesn't match its link code"},
      {"no HPKE key",
       proof(fresh.key, typed,
             [](JsonValue& b) {
               std::erase_if(*b.as_object(),
                             [](const json::Member& m) { return m.first == "hpke"; });
             }),
       "the key the new device left on the server doesn't match its link code"},
      {"the first proof, before the code is typed", proof(fresh.key), ""},
      {"a wrong code typed", proof(fresh.key, "ZZZZZZZZ"),
       "the code typed on the new device doesn't match " + p.code +
           "; check it and try again there"},
  };
  // The same pending approval is used for all cases, so a failed try must not spoil the next. A
  // missing proof and a proof without a code both mean "not yet" and return false, while a wrong
  // code throws.
  for (const auto& c : cases) {
    server.leave_proof(c.proof);
    // Starts as true so that the false expected for "not yet" can only have come from the call.
    bool done = true;
    const std::string error = test::error_of([&] { done = finish_approval(client, p); });
    // Only the start of this message is compared; the other errors are compared whole.
    if (c.error == "signed: type")
      EXPECT_TRUE(error.starts_with("signed: type ")) << c.name << ": " << error;
    else
      EXPECT_EQ(error, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_FALSE(done) << c.name;
    }
    // The counters run on across cases, so an entry added too early fails this case and all later
    // ones.
    EXPECT_EQ(server.appends(), 0u) << c.name;
    EXPECT_TRUE(server.sent().empty()) << c.name;
  }
}

TEST_F(Approval, ATypedCodeIsComparedForgivinglyAndTheDeviceIsAddedOnceWithItsBundle) {
  PendingApproval p = start_approval(client, fresh.code(), "Laptop", false);
  // What a user may type for the code shown: lower case, a blank for the dash, O for 0, l for 1.
  std::string typed;
  // For instance, AB10-CD2E would be typed as "ablo cd2e". The text goes into the proof as it is,
  // so finish_approval has to do the normalizing.
  for (char ch : p.code)
    typed += ch == '-'   ? ' '
             : ch == '0' ? 'o'
             : ch == '1' ? 'l'
                         : static_cast<char>(std::tolower(ch));
  server.leave_proof(proof(fresh.key, typed));
  ASSERT_TRUE(finish_approval(client, p));
  // The first device and the new one.
  EXPECT_EQ(names_on_chain().size(), 2u);
  EXPECT_EQ(account.state().devices.at(fresh.device), "Laptop");
  EXPECT_EQ(server.appends(), 1u);
  ASSERT_EQ(server.sent().size(), 1u);

  // The bundle: one "link" delivery to the own account, sealed to the code's HPKE key and
  // signed by this device.
  const JsonValue request = server.sent()[0];
  const JsonValue& deliveries = *json::get(request, "deliveries");
  ASSERT_EQ(deliveries.as_array()->size(), 1u);
  const JsonValue& d = deliveries.as_array()->front();
  EXPECT_EQ(json::get_text(d, "kind"), "link");
  EXPECT_EQ(json::get_bytes(d, "id").size(), 16u);
  EXPECT_EQ(*json::get(d, "to"), JsonValue(json::Array{JsonValue(client.id)}));
  // HPKE opens only with the same info text and associated data it was sealed with, so this also
  // proves that the bundle is bound to its purpose and to the account id.
  const Bytes plain = mls::hpke_open(
      fresh.hpke.private_key, "quendary link bundle",
      std::span(reinterpret_cast<const std::uint8_t*>(client.id.data()), client.id.size()),
      json::get_bytes(d, "data"));
  const signed_::SignedRecord record =
      signed_::parse(json::parse(std::span<const std::uint8_t>(plain)));
  // The signature lies inside the sealed data, so it can be checked only after opening.
  EXPECT_NO_THROW(signed_::verify(record, "link-bundle", client.device_key));
  const JsonValue bundle = json::parse(record.b);
  // The whole bundle is compared, so an extra member fails the test just as a missing one does.
  JsonValue expected = JsonValue::object();
  expected.set("id", client.id);
  expected.set("contacts", json::Array{});
  expected.set("groups", json::Array{});
  expected.set("account-key", JsonValue::bytes(client.account_key->view()));
  // Nothing but the header line to export, so no history member.
  EXPECT_EQ(json::to_text(bundle), json::to_text(expected));
}

TEST_F(Approval, AScannedCodeNeedsNoTypedCodeAndAnEmptyNameIsNewDevice) {
  const PendingApproval p = start_approval(client, fresh.code(), " ", true);
  ASSERT_TRUE(p.code.empty());
  // The same proof without a code is "not yet" for a typed approval; here it is enough because the
  // pending approval has no code to compare with.
  server.leave_proof(proof(fresh.key));
  ASSERT_TRUE(finish_approval(client, p));
  EXPECT_EQ(names_on_chain().size(), 2u);
  EXPECT_EQ(account.state().devices.at(fresh.device), "New device");
  EXPECT_EQ(server.sent().size(), 1u);
}

TEST_F(Approval, AnOlderCodeAddsTheDeviceButSendsNoBundle) {
  const PendingApproval p = start_approval(client, older_code(fresh.device), "Old", false);
  // With no hash there is nothing to hold an HPKE key against, hence no key to seal a bundle to.
  ASSERT_FALSE(p.hash);
  // Its proofs carry no HPKE key, and none is looked for.
  server.leave_proof(proof(fresh.key, normalize_code(p.code), [](JsonValue& b) {
    std::erase_if(*b.as_object(), [](const json::Member& m) { return m.first == "hpke"; });
  }));
  ASSERT_TRUE(finish_approval(client, p));
  EXPECT_EQ(names_on_chain().size(), 2u);
  // The approval still counts as finished, with the device on the chain and nothing sent.
  EXPECT_TRUE(server.sent().empty());
}

TEST_F(Approval, ABundleThatWasNotSentIsSentAgainWithoutASecondEntry) {
  const PendingApproval p = start_approval(client, fresh.code(), "Laptop", true);
  server.leave_proof(proof(fresh.key));
  // Two answers are queued for three tries: a failure with a reason, then an empty result list.
  // The third try finds the queue empty and gets "sent".
  server.answer_send(json::parse(R"([{"status":"failed","error":"quota"}])"));
  server.answer_send(json::parse("[]"));
  EXPECT_EQ(test::error_of([&] { finish_approval(client, p); }),
            "the link bundle wasn't sent: quota");
  // An empty list counts as not sent, and with no reason to give the message ends after the colon.
  EXPECT_EQ(test::error_of([&] { finish_approval(client, p); }), "the link bundle wasn't sent: ");
  ASSERT_TRUE(finish_approval(client, p));
  // The first call added the device before its send failed. The later calls must go on to the
  // bundle instead of adding it again or refusing a device already on the chain.
  EXPECT_EQ(server.appends(), 1u);
  EXPECT_EQ(names_on_chain().size(), 2u);
  EXPECT_EQ(server.sent().size(), 3u);
}

}  // namespace
}  // namespace corvane::client::devices
