// What the vectors leave out: suite 0x004F (X-Wing), whose external key pair comes from a
// different KEM; a joiner following several epochs from Welcomes alone; the refusals of
// malformed GroupContexts and PreSharedKeyIDs, of inputs of the wrong size and of forged tags;
// and the exporter's length limits.
#include "mls/key_schedule.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "helpers.h"
#include "mls/group_context.h"

namespace mls {
namespace {

using testing::bytes;
using testing::seeded;

Secret random_secret(RandomSource& random, std::size_t size = 32) {
  Secret s(size);
  random.fill(std::span<std::uint8_t>(s.data(), s.size()));
  return s;
}

GroupContext context_at(std::uint16_t suite, std::uint64_t epoch) {
  GroupContext c;
  c.cipher_suite = suite;
  c.group_id = bytes("group");
  c.epoch = epoch;
  c.tree_hash = Bytes(32, static_cast<std::uint8_t>(epoch));
  c.confirmed_transcript_hash = Bytes(32, static_cast<std::uint8_t>(0x80 + epoch));
  c.extensions = {{0x0003, {0x00, 0x00, 0x00}}, {0xff00, bytes("app")}};
  return c;
}

void expect_same(const EpochSecrets& a, const EpochSecrets& b) {
  EXPECT_EQ(a.sender_data_secret, b.sender_data_secret);
  EXPECT_EQ(a.encryption_secret, b.encryption_secret);
  EXPECT_EQ(a.exporter_secret, b.exporter_secret);
  EXPECT_EQ(a.external_secret, b.external_secret);
  EXPECT_EQ(a.confirmation_key, b.confirmation_key);
  EXPECT_EQ(a.membership_key, b.membership_key);
  EXPECT_EQ(a.resumption_psk, b.resumption_psk);
  EXPECT_EQ(a.epoch_authenticator, b.epoch_authenticator);
  EXPECT_EQ(a.init_secret, b.init_secret);
}

class Suites : public ::testing::TestWithParam<std::uint16_t> {};

// Each epoch a new member joins from the Welcome values alone (joiner_secret, psk_secret and
// the GroupContext) and must land on the committer's secrets; a PSK is mixed in every other
// epoch.
TEST_P(Suites, JoinerReachesTheCommittersEpoch) {
  const auto& suite = CipherSuite::get(GetParam());
  auto random = seeded(1);
  NewEpoch current = first_epoch(suite, context_at(suite.id(), 0), random);
  for (std::uint64_t epoch = 1; epoch <= 4; ++epoch) {
    SCOPED_TRACE("epoch " + std::to_string(epoch));
    const GroupContext context = context_at(suite.id(), epoch);
    std::vector<Psk> psks;
    if (epoch % 2 == 0)
      psks.push_back(
          {PreSharedKeyId{ExternalPsk{bytes("psk")}, Bytes(32, 0x77)}, random_secret(random)});
    const Secret psk = psk_secret(suite, psks);
    const NewEpoch next =
        advance_epoch(suite, current.secrets.init_secret, random_secret(random), psk, context);

    const GroupContext received = decode_group_context(encode_group_context(context));
    EXPECT_EQ(welcome_secret(suite, next.joiner_secret, psk), next.welcome_secret);
    expect_same(join_epoch(suite, next.joiner_secret, psk, received), next.secrets);
    EXPECT_NE(next.secrets.init_secret, current.secrets.init_secret);
    current = next;
  }
}

// The external key pair is the suite's KEM: what is sealed to external_pub opens with the
// derived private key, and the public key has that KEM's size.
TEST_P(Suites, ExternalKeyPairIsTheSuitesKem) {
  const auto& suite = CipherSuite::get(GetParam());
  auto random = seeded(2);
  const NewEpoch epoch = first_epoch(suite, context_at(suite.id(), 0), random);
  const KeyPair external = external_key_pair(suite, epoch.secrets.external_secret);
  EXPECT_EQ(external.public_key.size(), suite.id() == suite_xwing ? 1216u : 32u);
  EXPECT_EQ(external_key_pair(suite, epoch.secrets.external_secret).public_key,
            external.public_key);
  const auto ct = suite.hpke_seal(external.public_key, bytes("info"), {}, bytes("hello"), random);
  EXPECT_EQ(suite.hpke_open(external.private_key, ct, bytes("info"), {}), bytes("hello"));
}

TEST_P(Suites, ExporterLengthLimits) {
  const auto& suite = CipherSuite::get(GetParam());
  auto random = seeded(3);
  const Secret exporter = random_secret(random);
  const std::size_t longest = 255 * suite.hash_size();
  for (const std::size_t length : {std::size_t{1}, std::size_t{32}, longest}) {
    SCOPED_TRACE("length " + std::to_string(length));
    EXPECT_EQ(mls_exporter(suite, exporter, "label", bytes("ctx"), length).size(), length);
  }
  for (const std::size_t length : {std::size_t{0}, longest + 1, std::size_t{0x10000}}) {
    SCOPED_TRACE("length " + std::to_string(length));
    EXPECT_THROW(mls_exporter(suite, exporter, "label", bytes("ctx"), length),
                 std::invalid_argument);
  }
  // The length goes into the derivation, so a shorter export is no prefix of a longer one.
  const Secret short_export = mls_exporter(suite, exporter, "label", bytes("ctx"), 16);
  const Secret long_export = mls_exporter(suite, exporter, "label", bytes("ctx"), 32);
  EXPECT_FALSE(std::equal(short_export.view().begin(), short_export.view().end(),
                          long_export.view().begin()));
}

TEST_P(Suites, TagsVerifyOnlyUnchanged) {
  const auto& suite = CipherSuite::get(GetParam());
  auto random = seeded(4);
  const NewEpoch epoch = first_epoch(suite, context_at(suite.id(), 0), random);
  const Bytes hash = bytes("confirmed transcript hash");
  const Bytes tag = confirmation_tag(suite, epoch.secrets.confirmation_key, hash);
  EXPECT_TRUE(verify_confirmation_tag(suite, epoch.secrets.confirmation_key, hash, tag));
  EXPECT_TRUE(verify_membership_tag(suite, epoch.secrets.membership_key, hash,
                                    membership_tag(suite, epoch.secrets.membership_key, hash)));

  Bytes flipped = tag;
  flipped[0] ^= 1;
  const Bytes truncated(tag.begin(), tag.end() - 1);
  Bytes other_hash = hash;
  other_hash.back() ^= 1;
  const struct {
    const char* why;
    const Secret& key;
    Bytes hash;
    Bytes tag;
  } refusals[] = {
      {"a flipped bit", epoch.secrets.confirmation_key, hash, flipped},
      {"a truncated tag", epoch.secrets.confirmation_key, hash, truncated},
      {"an empty tag", epoch.secrets.confirmation_key, hash, {}},
      {"another transcript hash", epoch.secrets.confirmation_key, other_hash, tag},
      {"the membership key", epoch.secrets.membership_key, hash, tag},
  };
  for (const auto& r : refusals)
    EXPECT_FALSE(verify_confirmation_tag(suite, r.key, r.hash, r.tag)) << r.why;
}

// Inputs of the wrong size or suite are mix-ups, not secrets to derive from. A joiner's
// joiner_secret stands where the committer's init_secret is.
TEST_P(Suites, RefusesMixedUpInputs) {
  const auto& suite = CipherSuite::get(GetParam());
  const std::uint16_t other_suite = suite.id() == suite_xwing ? suite_x25519 : suite_xwing;
  const Secret good(32), short_secret(31), long_secret(33), empty;
  const GroupContext context = context_at(suite.id(), 1);
  const GroupContext foreign = context_at(other_suite, 1);
  const struct {
    const char* why;
    const Secret& init_or_joiner;
    const Secret& commit;
    const Secret& psk;
    const GroupContext& context;
  } refusals[] = {
      {"a short init or joiner secret", short_secret, good, good, context},
      {"a long commit_secret", good, long_secret, good, context},
      {"an empty psk_secret", good, good, empty, context},
      {"a context of another suite", good, good, good, foreign},
  };
  for (const auto& r : refusals) {
    EXPECT_THROW(advance_epoch(suite, r.init_or_joiner, r.commit, r.psk, r.context),
                 std::invalid_argument)
        << r.why;
    if (&r.commit != &good) continue;  // a joiner has no commit_secret
    EXPECT_THROW(join_epoch(suite, r.init_or_joiner, r.psk, r.context), std::invalid_argument)
        << r.why;
    if (&r.context == &context) {
      EXPECT_THROW(welcome_secret(suite, r.init_or_joiner, r.psk), std::invalid_argument) << r.why;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(KeySchedule, Suites, ::testing::Values(suite_x25519, suite_xwing),
                         [](const auto& info) {
                           return info.param == suite_xwing ? "xwing" : "x25519";
                         });

TEST(GroupContext, RoundTripsAndRefusesMalformed) {
  const GroupContext context = context_at(suite_xwing, 7);
  const Bytes good = encode_group_context(context);
  EXPECT_EQ(decode_group_context(good), context);

  // Offsets into the encoding: version 0-1, suite 2-3, group_id's length byte 4.
  Bytes trailing = good;
  trailing.push_back(0);
  const Bytes truncated(good.begin(), good.end() - 1);
  Bytes long_group_id = good;  // the group_id length claims more than the rest
  long_group_id[4] = 0x3f;
  Bytes two_byte_length = good;  // group_id length 5 in a non-minimal two-byte varint
  two_byte_length[4] = 0x40;
  two_byte_length.insert(two_byte_length.begin() + 5, 0x05);
  // The extension list (two entries of 2 + 1 + 3 bytes) is its last 13 bytes; one byte shorter,
  // it cuts the last extension's data short.
  const std::size_t list_length_at = good.size() - 13;
  ASSERT_EQ(good[list_length_at], 12);
  Bytes short_extension = good;
  short_extension.pop_back();
  short_extension[list_length_at] = 11;
  const struct {
    const char* why;
    Bytes data;
  } refusals[] = {
      {"a trailing byte", trailing},
      {"a missing last byte", truncated},
      {"a group_id longer than the input", long_group_id},
      {"a non-minimal length", two_byte_length},
      {"an extension cut short", short_extension},
      {"nothing", {}},
  };
  for (const auto& r : refusals) EXPECT_THROW(decode_group_context(r.data), DecodeError) << r.why;
}

TEST(Extensions, FindGivesTheFirstOfAType) {
  const std::vector<Extension> list = {{1, bytes("a")}, {2, bytes("b")}, {1, bytes("c")}};
  ASSERT_NE(find_extension(list, 1), nullptr);
  EXPECT_EQ(find_extension(list, 1)->data, bytes("a"));
  EXPECT_EQ(find_extension(list, 3), nullptr);
  EXPECT_EQ(find_extension({}, 1), nullptr);
}

// The resumption form of PreSharedKeyID isn't in the vectors; its layout is
// psktype(2) usage group_id<V> epoch(u64) nonce<V>.
TEST(PreSharedKeyId, ResumptionEncodingAndRefusals) {
  const PreSharedKeyId id{ResumptionPsk{ResumptionPskUsage::branch, bytes("g"), 0x0102}, {0xaa}};
  Writer w;
  write_psk_id(w, id);
  const Bytes want = {0x02, 0x03, 0x01, 'g', 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x01, 0xaa};
  EXPECT_EQ(w.bytes(), want);
  EXPECT_EQ(decode_all<PreSharedKeyId>(want, read_psk_id), id);

  const PreSharedKeyId external{ExternalPsk{bytes("id")}, {0xbb}};
  Writer we;
  write_psk_id(we, external);
  EXPECT_EQ(decode_all<PreSharedKeyId>(we.bytes(), read_psk_id), external);

  const struct {
    const char* why;
    Bytes data;
  } refusals[] = {
      {"reserved psk type 0", {0x00, 0x00, 0x00}},
      {"unknown psk type 3", {0x03, 0x00, 0x00}},
      {"reserved usage 0", {0x02, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}},
      {"unknown usage 4", {0x02, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}},
      {"no nonce", {0x01, 0x00}},
  };
  for (const auto& r : refusals)
    EXPECT_THROW(decode_all<PreSharedKeyId>(r.data, read_psk_id), DecodeError) << r.why;
}

// PSKLabel carries each key's index and the count, so the order of the keys matters, and a
// resumption key is not interchangeable with an external key of the same secret.
TEST(PskSecret, BindsOrderAndKind) {
  const auto& suite = CipherSuite::get(suite_xwing);
  const Secret a(Bytes(32, 0x0a)), b(Bytes(32, 0x0b));
  const PreSharedKeyId ext_a{ExternalPsk{bytes("a")}, Bytes(32, 1)};
  const PreSharedKeyId ext_b{ExternalPsk{bytes("b")}, Bytes(32, 2)};
  const PreSharedKeyId res{ResumptionPsk{ResumptionPskUsage::application, bytes("a"), 0},
                           Bytes(32, 1)};
  const std::vector<Psk> ab = {{ext_a, a}, {ext_b, b}};
  const std::vector<Psk> ba = {{ext_b, b}, {ext_a, a}};
  const std::vector<Psk> only_a = {{ext_a, a}};
  const std::vector<Psk> resumed = {{res, a}};
  EXPECT_EQ(psk_secret(suite, {}), zero_secret(suite));
  EXPECT_NE(psk_secret(suite, ab), psk_secret(suite, ba));
  EXPECT_NE(psk_secret(suite, only_a), psk_secret(suite, resumed));
}

}  // namespace
}  // namespace mls
