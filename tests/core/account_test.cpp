/*
 * Checks account-key encryption, the wrapped-key format and passphrase handling by calling the
 * code directly, with no stub server. Encryption and the associated-data texts are tested by
 * themselves first, then together through wrapping and unwrapping. Refusals are read through
 * error_of, which gives an empty text when nothing was thrown. The tests share just a constant
 * identity and a small text helper, so their order doesn't matter.
 */
#include "core/account.h"

#include <gtest/gtest.h>

#include <set>

#include "core/wordlists.h"
#include "tests/support/error_of.h"
#include "tests/support/vectors.h"

namespace corvane::account {
namespace {

using test::error_of;

using json::JsonValue;

const std::string id = "qd:aaaaaaaaaaaaaaaaaaaaaaaa";

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(AccountEncryption, LayoutAndRefusals) {
  const Bytes key(16, 7), aad = {'a'};
  const std::array<std::uint8_t, 12> nonce = {1, 2, 3};
  const Bytes empty = encrypt(key, nonce, aad, {});
  // With nothing to encrypt, what is left is the overhead: the 12-byte nonce in front and 16 more
  // bytes, 28 in all.
  ASSERT_EQ(empty.size(), 28u);
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), empty.begin()));
  EXPECT_EQ(decrypt(key, aad, empty), Bytes{});

  const Bytes pt = {1, 2, 3, 4};
  const Bytes data = encrypt(key, aad, pt);
  EXPECT_EQ(data.size(), pt.size() + 28);
  EXPECT_EQ(decrypt(key, aad, data), pt);
  EXPECT_NE(encrypt(key, aad, pt), data);  // a fresh nonce each time

  const std::string bad = "couldn't decrypt: wrong key, or the server changed or swapped it";
  // 27 bytes can't even hold the overhead and are refused by length; 28 zero bytes pass that check
  // and fail at decryption instead, with the other message.
  EXPECT_EQ(error_of([&] { decrypt(key, aad, Bytes(27, 0)); }), "too short to be encrypted data");
  EXPECT_EQ(error_of([&] { decrypt(key, aad, Bytes(28, 0)); }), bad);
  EXPECT_EQ(error_of([&] { decrypt(Bytes(16, 8), aad, data); }), bad);
  EXPECT_EQ(error_of([&] { decrypt(key, Bytes{'b'}, data); }), bad);
  // Flips the top bit of one byte at a time across all 32 bytes, so a change in the nonce counts
  // as much as one in the encrypted part.
  for (std::size_t i = 0; i < data.size(); ++i) {
    Bytes tampered = data;
    tampered[i] ^= 0x80;
    EXPECT_EQ(error_of([&] { decrypt(key, aad, tampered); }), bad) << "byte " << i;
  }
  // A key of the wrong size is the caller's mistake and throws Defect, unlike the refusals of bad
  // data above.
  EXPECT_THROW(encrypt(Bytes(32, 0), aad, pt), Defect);
}

TEST(AccountEncryption, AssociatedDataIsCanonicalJson) {
  Commit commit{};
  // These two bytes encode to a text starting "-_8" in base64url, where standard base64 starts
  // "+/8", so the expected text below would expose the wrong alphabet.
  commit[0] = 0xFB;
  commit[1] = 0xFF;
  EXPECT_EQ(text_of(key_aad(id, "recovery", std::nullopt)),
            "[\"quendary account key\",\"" + id + "\",\"recovery\"]");
  EXPECT_EQ(
      text_of(key_aad(id, "recovery", commit)),
      "[\"quendary account key\",\"" + id + "\",\"recovery\",\"" + json::base64url(commit) + "\"]");
  EXPECT_EQ(text_of(backup_aad(id, 42)), "[\"quendary backup\",\"" + id + "\",42]");
  // This is 2^53 - 1, the largest integer up to which a double holds each whole number exactly.
  // The next one, 2^53, is refused below rather than written into JSON where a reader might round
  // it.
  EXPECT_EQ(text_of(data_aad(id, 9007199254740991)),
            "[\"quendary account data\",\"" + id + "\",9007199254740991]");
  EXPECT_THROW(backup_aad(id, 9007199254740992ull), Defect);
  EXPECT_THROW(data_aad(id, ~0ull), Defect);
}

TEST(WrappedAccountKey, RoundTripsAndBindsItsContext) {
  const Bytes wrapping(16, 1), account_key(16, 2);
  Commit commit{};
  commit[5] = 9;
  const WrappedAccountKey a = wrap_key_with_commit(id, "recovery", commit, wrapping, account_key);
  const WrappedAccountKey b = wrap_key_with_commit(id, "recovery", commit, wrapping, account_key);
  // The inputs are the same but each wrapping draws its own nonce, so the ciphertexts differ while
  // both unwrap to the same key.
  EXPECT_NE(a.ct, b.ct);
  for (const auto* w : {&a, &b}) {
    const crypto::Secret k = unwrap_key(*w, id, wrapping);
    EXPECT_EQ(Bytes(k.data(), k.data() + k.size()), account_key);
  }
  EXPECT_EQ(parse_wrapped_key(json::parse(json::to_text(wrapped_key_json(a)))), a);

  const std::string bad = "couldn't decrypt: wrong key, or the server changed or swapped it";
  // Copies of a with one member changed and the ciphertext left alone. Unwrapping rebuilds the
  // associated data from the members, so a change to one of them has to end in the same refusal as
  // a wrong key.
  WrappedAccountKey other_via = a, other_commit = a, no_commit = a;
  other_via.via = "passphrase";
  other_commit.commit->at(0) ^= 1;
  no_commit.commit.reset();
  struct Case {
    const char* name;
    const WrappedAccountKey& w;
    std::string identity;
  };
  const Case cases[] = {{"another identity", a, "qd:bbbbbbbbbbbbbbbbbbbbbbbb"},
                        {"another via", other_via, id},
                        {"another commit", other_commit, id},
                        {"commit dropped", no_commit, id}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { unwrap_key(c.w, c.identity, wrapping); }), bad);
  }

  const PassphraseSettings settings = new_passphrase_settings();
  const WrappedAccountKey p =
      wrap_key_with_passphrase(id, "passphrase", wrapping, account_key, settings);
  // A passphrase wrapping has argon2 settings and no commit; the recovery wrapping above is made
  // with a commit.
  EXPECT_FALSE(p.commit);
  ASSERT_TRUE(p.argon2);
  EXPECT_EQ(p.argon2->salt.size(), 16u);
  EXPECT_EQ(parse_wrapped_key(wrapped_key_json(p)), p);
  const crypto::Secret unwrapped = unwrap_key(p, id, wrapping);
  EXPECT_EQ(Bytes(unwrapped.view().begin(), unwrapped.view().end()), account_key);

  // A wrapped key of the wrong length is refused after it authenticates.
  WrappedAccountKey long_key = a;
  // The associated data has to match what unwrap_key rebuilds from long_key's via and commit.
  // Otherwise decryption would fail first and the length check, 17 bytes against 16, would go
  // untested.
  long_key.ct = encrypt(wrapping, key_aad(id, "recovery", commit), Bytes(17, 0));
  EXPECT_EQ(error_of([&] { unwrap_key(long_key, id, wrapping); }),
            "the account key isn't 16 bytes");
}

TEST(WrappedAccountKey, ParseRefusals) {
  // 44 bytes is the size of a wrapped 16-byte key: 16 plus the 28 bytes of overhead.
  const JsonValue ct = JsonValue::bytes(Bytes(44, 1));
  auto settings = [](JsonValue salt, JsonValue m) {
    return JsonValue(
        json::Object{{"salt", std::move(salt)}, {"m", std::move(m)}, {"t", 3}, {"p", 1}});
  };
  struct Case {
    const char* name;
    JsonValue value;
    std::string message;
  };
  // Some cases lack more than one member, so the messages also fix the order of the checks:
  // "commit not bytes" has neither via nor ct, yet the commit is what gets reported. An argon2
  // member that isn't an object is refused through its first missing field, the salt.
  const Case cases[] = {
      {"31-byte commit, all else valid",
       JsonValue(json::Object{
           {"via", "recovery"}, {"ct", ct}, {"commit", JsonValue::bytes(Bytes(31, 0))}}),
       "commit isn't a hash"},
      {"commit not bytes", JsonValue(json::Object{{"commit", 5}}), "commit isn't a hash"},
      {"no via", JsonValue(json::Object{{"ct", ct}}), "missing text field \"via\""},
      {"no ct", JsonValue(json::Object{{"via", "x"}}), "missing byte field \"ct\""},
      {"settings not an object", JsonValue(json::Object{{"via", "x"}, {"ct", ct}, {"argon2", 1}}),
       "missing byte field \"salt\""},
      {"short salt",
       JsonValue(json::Object{
           {"via", "x"}, {"ct", ct}, {"argon2", settings(JsonValue::bytes(Bytes(15, 0)), 8)}}),
       "bad salt"},
      {"negative m",
       JsonValue(json::Object{
           {"via", "x"}, {"ct", ct}, {"argon2", settings(JsonValue::bytes(Bytes(16, 0)), -1)}}),
       "field \"m\" isn't a uint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { parse_wrapped_key(c.value); }), c.message);
  }
  // Unknown members are ignored.
  EXPECT_NO_THROW(
      parse_wrapped_key(JsonValue(json::Object{{"via", "x"}, {"ct", ct}, {"extra", 1}})));
}

TEST(PassphraseKey, RangeChecksTheStoredValues) {
  const std::string range = "the backup's passphrase settings are out of range";
  auto with = [](std::uint64_t m, std::uint64_t t, std::uint64_t p) {
    return PassphraseSettings{Bytes(16, 3), m, t, p};
  };
  struct Case {
    const char* name;
    PassphraseSettings settings;
    std::string outcome;  // "" when a key comes out; "argon2:" for the library's refusal
  };
  // The cases sit next to the bounds: m may reach 1048576, t 16 and p 4, and m must be at least
  // 8p, so with p 4 a value of 31 fails and 32 passes. Cut to 32 bits, the first oversized m would
  // turn into 64. A zero t or p passes these checks and is left for the library to refuse.
  const Case cases[] = {
      {"m too large", with(1'048'577, 1, 1), range},
      {"t too large", with(64, 17, 1), range},
      {"p too large", with(64, 1, 5), range},
      {"m below 8p", with(31, 1, 4), range},
      {"m 32 with p 4", with(32, 1, 4), ""},
      // Values that would pass after truncation to 32 bits must still be refused.
      {"m past 32 bits", with((1ull << 32) + 64, 1, 1), range},
      {"t past 32 bits", with(64, (1ull << 32) + 1, 1), range},
      {"p past 32 bits", with(64, 1, (1ull << 32) + 1), range},
      {"no lanes", with(64, 1, 0), "argon2:"},
      {"no passes", with(64, 0, 1), "argon2:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = error_of([&] { passphrase_key(c.settings, "correct horse"); });
    if (c.outcome.empty()) {
      EXPECT_EQ(got, "");
    } else if (c.outcome == "argon2:") {
      EXPECT_EQ(got.rfind("argon2: ", 0), 0u) << got;
      // The prefix is 8 characters long, so this asks for a reason after it.
      EXPECT_GT(got.size(), 8u);
    } else {
      EXPECT_EQ(got, c.outcome);
    }
  }
}

TEST(PassphraseKey, IgnoresWhiteSpaceButNotCase) {
  const PassphraseSettings s{Bytes(16, 4), 64, 1, 1};
  const crypto::Secret base = passphrase_key(s, "correct horse battery staple");
  EXPECT_EQ(base.size(), 16u);
  // The no-break space and the ideographic space count as white space too. Runs shrink to one
  // space and the ends are trimmed, but the gap between words stays significant, as the joined
  // "correcthorse" below shows.
  EXPECT_TRUE(base == passphrase_key(s, "  correct\thorse \n battery\u00a0 staple \u3000"));
  EXPECT_FALSE(base == passphrase_key(s, "Correct horse battery staple"));
  EXPECT_FALSE(base == passphrase_key(s, "correcthorse battery staple"));
  PassphraseSettings other = s;
  other.salt[0] ^= 1;
  EXPECT_FALSE(base == passphrase_key(other, "correct horse battery staple"));
}

TEST(Passphrases, SuggestionsAreSixListWordsThatRateStrong) {
  const auto& list = wordlists::eff_large();
  const std::set<std::string_view> words(list.begin(), list.end());
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string p = suggest_passphrase();
    seen.insert(p);
    std::size_t count = 0, start = 0;
    // Each turn takes the text up to the next space or the end. After the last word start is size
    // + 1, which ends the loop. A doubled or trailing space would yield an empty word and fail the
    // list check.
    while (start <= p.size()) {
      const auto end = std::min(p.find(' ', start), p.size());
      EXPECT_TRUE(words.contains(std::string_view(p).substr(start, end - start))) << p;
      ++count;
      start = end + 1;
    }
    EXPECT_EQ(count, 6u) << p;
    EXPECT_EQ(passphrase_strength(p, {}), 4) << p;
  }
  // Twenty suggestions should hardly repeat; a generator stuck on one phrase would leave a single
  // entry here.
  EXPECT_GT(seen.size(), 15u);
}

TEST(Passphrases, StrengthScores) {
  // White space alone scores like an empty passphrase.
  EXPECT_EQ(passphrase_strength(" \t\n ", {}), 0);
  EXPECT_EQ(passphrase_strength("", {}), 0);
  EXPECT_LE(passphrase_strength("password", {}), 1);
  EXPECT_LE(passphrase_strength("123456", {}), 1);
  // What the caller knows about the user makes a passphrase weaker.
  const std::string p = "zanzibarquokka";
  EXPECT_LT(passphrase_strength(p, {"zanzibarquokka"}), passphrase_strength(p, {}));
}

}  // namespace
}  // namespace corvane::account
