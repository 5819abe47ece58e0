#include "core/signed.h"

#include <gtest/gtest.h>

#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "tests/support/vectors.h"

namespace corvane::signed_ {
namespace {

using json::JsonValue;

crypto::Secret seed_of(std::string_view hex) { return crypto::Secret(test::from_hex(hex)); }

// RFC 8032 TEST 1's key, so signatures here are reproducible.
const crypto::Secret& test_key() {
  static const crypto::Secret key =
      seed_of("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  return key;
}

JsonValue body_seq0() {
  JsonValue b = JsonValue::object();
  b.set("seq", 0);
  return b;
}

std::string parse_error(const JsonValue& v) {
  try {
    parse(v);
  } catch (const Error& e) {
    return e.message();
  }
  return "(parsed)";
}

TEST(SignedRecord, SignsTheLabelTypeAndBodyText) {
  EXPECT_EQ(message("chain-entry", "{\"seq\":0}"),
            "[\"quendary/v1\",\"chain-entry\",\"{\\\"seq\\\":0}\"]");

  const SignedRecord r = sign("chain-entry", body_seq0(), test_key());
  EXPECT_EQ(r.t, "chain-entry");
  EXPECT_EQ(r.b, "{\"seq\":0}");
  ASSERT_TRUE(r.k);
  EXPECT_EQ(*r.k, crypto::ed25519::public_key(test_key()));
  EXPECT_FALSE(r.kid);
  const std::string msg = message(r.t, r.b);
  const auto want = crypto::ed25519::sign(
      test_key(), {reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()});
  EXPECT_EQ(r.s, Bytes(want.begin(), want.end()));

  EXPECT_NO_THROW(verify(r, "chain-entry", *r.k));
  EXPECT_EQ(verify_self(r, "chain-entry"), *r.k);
  // The envelope's members come out in canonical order b, k, s, t.
  const std::string text = to_text(r);
  EXPECT_EQ(text.find("{\"b\":"), 0u);
  EXPECT_LT(text.find("\"k\":"), text.find("\"s\":"));
  EXPECT_LT(text.find("\"s\":"), text.find("\"t\":"));
  EXPECT_EQ(parse_text(text), r);
}

TEST(SignedRecord, ParseChecksTheEnvelopeInOrder) {
  const SignedRecord good = sign("x", body_seq0(), test_key());
  const JsonValue k = JsonValue::bytes(std::span<const std::uint8_t>(*good.k));
  const JsonValue s = JsonValue::bytes(good.s);
  auto envelope = [&](std::initializer_list<json::Member> members) {
    return JsonValue(json::Object(members));
  };
  struct Case {
    const char* name;
    JsonValue value;
    std::string message;
  };
  const Case cases[] = {
      {"not an object", JsonValue::array(), "signed: not an object"},
      {"extra member first", envelope({{"x", 1}, {"k", "short"}}),
       "signed: a member that isn't part of the envelope"},
      {"31-byte key",
       envelope({{"k", JsonValue::bytes(Bytes(31, 1))}, {"s", s}, {"b", "{}"}, {"t", "x"}}),
       "signed: k must be a 32-byte key"},
      {"key not base64url", envelope({{"k", "!!"}, {"s", s}, {"b", "{}"}, {"t", "x"}}),
       "signed: k must be a 32-byte key"},
      {"both k and kid", envelope({{"k", k}, {"kid", "dev"}, {"s", s}, {"b", "{}"}, {"t", "x"}}),
       "signed: exactly one of k and kid"},
      {"empty object", JsonValue::object(), "signed: exactly one of k and kid"},
      {"no signature", envelope({{"k", k}, {"b", "{}"}, {"t", "x"}}), "missing byte field \"s\""},
      {"signature not base64url", envelope({{"k", k}, {"s", "a=b"}, {"b", "{}"}, {"t", "x"}}),
       "missing byte field \"s\""},
      {"63-byte signature",
       envelope({{"k", k}, {"s", JsonValue::bytes(Bytes(63, 0))}, {"b", "{}"}, {"t", "x"}}),
       "signed: bad signature length"},
      {"body not text", envelope({{"k", k}, {"s", s}, {"b", 1}, {"t", "x"}}),
       "missing text field \"b\""},
      {"body not JSON", envelope({{"k", k}, {"s", s}, {"b", ""}, {"t", "x"}}),
       "signed body: json: unexpected input at byte 0"},
      {"no type", envelope({{"k", k}, {"s", s}, {"b", "{}"}}), "missing text field \"t\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error(c.value), c.message);
  }

  // A kid that isn't text doesn't count, so k alone names the signer.
  const SignedRecord r =
      parse(envelope({{"k", k}, {"kid", 7}, {"s", s}, {"b", "{\"seq\":0}"}, {"t", "x"}}));
  EXPECT_TRUE(r.k);
  EXPECT_FALSE(r.kid);
  const SignedRecord by_kid =
      parse(envelope({{"kid", "dev-1"}, {"s", s}, {"b", "{}"}, {"t", "x"}}));
  EXPECT_EQ(by_kid.kid, "dev-1");
}

TEST(SignedRecord, VerifyRefusesTheWrongTypeKeyOrBody) {
  const SignedRecord r = sign("app-message", body_seq0(), test_key());
  const auto other_key = crypto::ed25519::public_key(crypto::ed25519::generate());
  struct Case {
    const char* name;
    SignedRecord record;
    std::string type;
    signed_::PublicKey key;
    std::string message;
  };
  SignedRecord changed_body = r;
  changed_body.b = "{\"seq\":1}";
  SignedRecord changed_sig = r;
  changed_sig.s[10] ^= 1;
  const Case cases[] = {
      {"wrong type", r, "chain-entry", *r.k, "signed: type \"app-message\", want \"chain-entry\""},
      {"wrong key", r, "app-message", other_key, "signed: bad signature"},
      {"changed body", changed_body, "app-message", *r.k, "signed: bad signature"},
      {"changed signature", changed_sig, "app-message", *r.k, "signed: bad signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      verify(c.record, c.type, c.key);
      ADD_FAILURE() << "verified";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  SignedRecord by_kid = r;
  by_kid.k.reset();
  by_kid.kid = "dev";
  try {
    verify_self(by_kid, "app-message");
    ADD_FAILURE() << "verified";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "signed: k isn't a public key");
  }
}

TEST(SignedRecord, BodyIsKeptAsSignedNotRecanonicalised) {
  // A body signed in non-canonical form verifies in that form.
  SignedRecord r;
  r.t = "x";
  r.b = "{ \"b\":1, \"a\":2 }";
  const std::string msg = message(r.t, r.b);
  const auto sig = crypto::ed25519::sign(
      test_key(), {reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()});
  r.s.assign(sig.begin(), sig.end());
  r.k = crypto::ed25519::public_key(test_key());
  const SignedRecord back = parse_text(to_text(r));
  EXPECT_EQ(back.b, r.b);
  EXPECT_NO_THROW(verify(back, "x", *r.k));
}

TEST(SignedRecord, DigestIsOfTheCanonicalEnvelope) {
  const SignedRecord r = sign("x", body_seq0(), test_key());
  const std::string canonical = to_text(r);
  // The same envelope with other member order and whitespace.
  const std::string k = json::base64url(*r.k), s = json::base64url(r.s);
  const std::string loose =
      "{ \"t\" : \"x\", \"s\":\"" + s + "\",\n\"k\":\"" + k + "\", \"b\": \"{\\\"seq\\\":0}\" }";
  const SignedRecord a = parse_text(canonical), b = parse_text(loose);
  EXPECT_EQ(digest(a), digest(b));
  EXPECT_EQ(digest(a), crypto::sha256(canonical));
}

TEST(SignedRecord, StrictVerificationRefusesForgeableKeys) {
  // With the identity as key and as R and s = 0, the plain equation holds for any message.
  Bytes identity(32, 0);
  identity[0] = 1;
  Bytes sig(64, 0);
  sig[0] = 1;
  SignedRecord r;
  r.t = "x";
  r.b = "{}";
  r.s = sig;
  r.k.emplace();
  std::copy(identity.begin(), identity.end(), r.k->begin());
  EXPECT_THROW(verify_self(r, "x"), Error);
  // p itself encodes y = 0 non-canonically.
  Bytes p(32, 0xff);
  p[0] = 0xed;
  p[31] = 0x7f;
  EXPECT_FALSE(verify_ed25519(p, Bytes{}, sig));
}

}  // namespace
}  // namespace corvane::signed_
