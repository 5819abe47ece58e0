// Link proofs on corvane-testserver: a new device without a session leaves signed proofs for
// the account it wants to join, and only a signed-in device of that account reads them back.

#include <gtest/gtest.h>

#include "core/platform/clock.h"
#include "crypto/random.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"
#include "tests/testserver/support/running_server.h"
#include "tests/testserver/support/test_account.h"

namespace corvane::test {
namespace {

signed_::SignedRecord proof_record(const crypto::Secret& device, const std::string& id,
                                   std::optional<std::string> code = std::nullopt,
                                   std::uint64_t ts = platform::now()) {
  json::JsonValue body = object({{"id", id},
                                 {"ts", static_cast<std::int64_t>(ts)},
                                 {"hpke", json::JsonValue::bytes(crypto::random_bytes(1216))}});
  if (code) body.set("code", *code);
  return signed_::sign("link-proof", body, device);
}

json::JsonValue proof_body(const signed_::SignedRecord& proof) {
  return object({{"proof", signed_::to_value(proof)}});
}

class LinkProofsTest : public ::testing::Test {
 protected:
  LinkProofsTest()
      : server({"--db", (dir / "hs1.db").string()}), ann(register_account(server, "ann")) {}

  void leave(const signed_::SignedRecord& proof) {
    api::ApiClient anon(server.url(), "");
    EXPECT_EQ(anon.request("POST", "link/proof", proof_body(proof)), json::JsonValue::object());
  }

  // What the account's device reads for a key.
  signed_::SignedRecord read(TestAccount& by, const identity::DeviceKey& key) {
    const json::JsonValue answer = by.api.request("GET", "link/proof/" + json::base64url(key));
    return signed_::parse(*json::get(answer, "proof"));
  }

  TempDir dir;
  RunningServer server;
  TestAccount ann;
};

TEST_F(LinkProofsTest, TheAccountReadsTheNewestProofOfAKey) {
  auto device_made = new_device();
  crypto::Secret& device = device_made.first;
  const identity::DeviceKey pub = device_made.second;
  const signed_::SignedRecord first = proof_record(device, ann.id);
  leave(first);
  EXPECT_EQ(read(ann, pub), first);
  const signed_::SignedRecord second = proof_record(device, ann.id, "ABCD1234");
  leave(second);
  EXPECT_EQ(read(ann, pub), second);
}

// Another account's proof is answered like none, and the key must be one.
TEST_F(LinkProofsTest, OnlyTheNamedAccountReadsAProof) {
  TestAccount bob = register_account(server, "bob");
  auto device_made = new_device();
  crypto::Secret& device = device_made.first;
  const identity::DeviceKey pub = device_made.second;
  leave(proof_record(device, bob.id));
  const identity::DeviceKey unknown_pub = new_device().second;
  const std::string key = json::base64url(pub);
  struct Case {
    const char* name;
    std::string path;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"another account's proof", "link/proof/" + key, 404, "not-found"},
      {"a key with no proof", "link/proof/" + json::base64url(unknown_pub), 404, "not-found"},
      {"a key one character short", "link/proof/" + key.substr(1), 400, "bad-request"},
      {"a key with padding", "link/proof/" + key + "=", 400, "bad-request"},
      {"a key that isn't base64url", "link/proof/" + std::string(43, '*'), 400, "bad-request"},
      {"a query parameter", "link/proof/" + key + "?x=1", 400, "bad-request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const api::ApiError e = refusal_of([&] { ann.api.request("GET", c.path); });
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.code, c.code);
  }
  EXPECT_NO_THROW(read(bob, pub));
  api::ApiClient anon(server.url(), "");
  EXPECT_EQ(refusal_of([&] { anon.request("GET", "link/proof/" + key); }).code, "no-session");
}

TEST_F(LinkProofsTest, RefusedProofsChangeNothing) {
  auto device_made = new_device();
  crypto::Secret& device = device_made.first;
  const identity::DeviceKey pub = device_made.second;
  auto with_body = [&](json::JsonValue body) { return signed_::sign("link-proof", body, device); };
  const auto now = static_cast<std::int64_t>(platform::now());
  signed_::SignedRecord forged = proof_record(device, ann.id);
  forged.s[0] ^= 1;
  signed_::SignedRecord by_kid = proof_record(device, ann.id);
  by_kid.k.reset();
  by_kid.kid = "some-key";
  struct Case {
    const char* name;
    std::function<void()> call;
    int status;
    const char* code;
  };
  auto post = [this](const json::JsonValue& body) {
    return [this, body] {
      api::ApiClient anon(server.url(), "");
      anon.request("POST", "link/proof", body);
    };
  };
  auto post_proof = [&](const signed_::SignedRecord& proof) { return post(proof_body(proof)); };
  const Case cases[] = {
      {"a bad signature", post_proof(forged), 400, "bad-record"},
      {"a signer named by kid", post_proof(by_kid), 400, "bad-record"},
      {"a record of another type",
       post_proof(signed_::sign("link", object({{"id", ann.id}, {"ts", now}}), device)), 400,
       "bad-record"},
      {"an unknown member",
       post_proof(with_body(object({{"id", ann.id}, {"ts", now}, {"extra", 1}}))), 400,
       "bad-request"},
      {"no ts", post_proof(with_body(object({{"id", ann.id}}))), 400, "bad-request"},
      {"an id that isn't one", post_proof(with_body(object({{"id", "ann"}, {"ts", now}}))), 400,
       "bad-request"},
      {"an HPKE key of 4097 bytes (too large, as bytes over a limit always are)",
       post_proof(with_body(object(
           {{"id", ann.id}, {"ts", now}, {"hpke", json::JsonValue::bytes(Bytes(4097, 1))}}))),
       413, "too-large"},
      {"a code of 65 bytes",
       post_proof(with_body(object({{"id", ann.id}, {"ts", now}, {"code", std::string(65, 'A')}}))),
       400, "bad-request"},
      {"an account that isn't here",
       post_proof(proof_record(device, identity::id_of(std::string_view("nobody")))), 404,
       "no-account"},
      {"a time 20 minutes behind",
       post_proof(proof_record(device, ann.id, std::nullopt, platform::now() - 1200)), 401,
       "clock-skew"},
      {"no proof", post(json::JsonValue::object()), 400, "bad-request"},
  };
  expect_refused_unchanged(cases, dir / "hs1.db");
  EXPECT_EQ(refusal_of([&] { ann.api.request("GET", "link/proof/" + json::base64url(pub)); }).code,
            "not-found");
  // The limits themselves are allowed.
  leave(with_body(object({{"id", ann.id},
                          {"ts", now},
                          {"hpke", json::JsonValue::bytes(Bytes(4096, 1))},
                          {"code", std::string(64, 'A')}})));
}

// Strangers can't fill the database: an account keeps the proofs of 16 keys, the oldest
// going first, and a key that proves again counts as new.
TEST_F(LinkProofsTest, AnAccountKeepsTheProofsOfSixteenKeys) {
  std::vector<std::pair<crypto::Secret, identity::DeviceKey>> keys;
  for (int i = 0; i < 17; ++i) {
    keys.push_back(new_device());
    leave(proof_record(keys.back().first, ann.id));
  }
  EXPECT_EQ(refusal_of([&] { read(ann, keys[0].second); }).code, "not-found");
  for (std::size_t i = 1; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NO_THROW(read(ann, keys[i].second));
  }
  // Proving again makes a key the newest: key 1 stays when another key comes.
  leave(proof_record(keys[1].first, ann.id, "ABCD1234"));
  const crypto::Secret late = new_device().first;
  leave(proof_record(late, ann.id));
  EXPECT_NO_THROW(read(ann, keys[1].second));
  EXPECT_EQ(refusal_of([&] { read(ann, keys[2].second); }).code, "not-found");
}

}  // namespace
}  // namespace corvane::test
