// What the vectors leave out of the handshake structures, under the X-Wing suite: key package
// creation and each refusal of its validation (the last_resort extension listed or not,
// lifetimes, signatures), proposals and commits with proposals by reference, the refusal of
// malformed encodings, and a Welcome sealed for a key package and opened again.
#include "mls/messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "helpers.h"
#include "mls/errors.h"

namespace mls {
namespace {

using testing::bytes;
using testing::seeded;

// Key packages are created, signed and encoded under this one suite. Suite x25519 turns up just as
// the mismatch in a refusal and as a value inside a ReInit proposal.
const CipherSuite& suite() { return CipherSuite::get(suite_xwing); }

// The lifetime the packages are given, with `inside` midway between its ends. Tests hand
// validation one of these times, or one a second outside the bounds, so the outcome doesn't hang
// on the machine's clock.
constexpr std::uint64_t not_before = 1'700'000'000;
constexpr std::uint64_t not_after = 1'800'000'000;
constexpr std::uint64_t inside = 1'750'000'000;

// The extension has no data; its presence alone is the mark.
const Extension last_resort{ext_last_resort, {}};

// Only the extension list varies between tests, because it decides which non-default extensions
// the package and its leaf may carry.
Capabilities capabilities(std::vector<std::uint16_t> extensions) {
  Capabilities c;
  c.versions = {protocol_version_mls10};
  c.cipher_suites = {suite_xwing};
  c.extensions = std::move(extensions);
  c.credentials = {credential_basic};
  return c;
}

// Makes key packages for one signer. `random` has to be declared before `signature`: members are
// initialised in declaration order, and the key pair is drawn from the generator. The seed is
// fixed, so every Creator starts with the same signature key.
struct Creator {
  crypto::ChaChaRng random = seeded(1);
  KeyPair signature = suite().signature_key_pair(random);

  // Repeated calls keep the signature key but go on drawing from `random`, so each package gets
  // new HPKE keys. Mind the order of the extension lists: the package's come before the leaf's
  // here, while create_key_package takes the leaf's first.
  KeyPackageBundle create(std::vector<std::uint16_t> listed, std::vector<Extension> kp_ext,
                          std::vector<Extension> leaf_ext = {}) {
    return create_key_package(suite(), Credential::basic(bytes("alice")), signature.private_key,
                              capabilities(std::move(listed)), {not_before, not_after},
                              std::move(leaf_ext), std::move(kp_ext), random);
  }
};

TEST(KeyPackage, CreatedLastResortPackageValidates) {
  Creator alice;
  const KeyPackageBundle bundle = alice.create({ext_last_resort}, {last_resort});
  const KeyPackage& kp = bundle.key_package;
  EXPECT_NO_THROW(validate_key_package(suite(), kp, inside));
  // The time is an optional argument, and the package is accepted without one too.
  EXPECT_NO_THROW(validate_key_package(suite(), kp, std::nullopt));
  EXPECT_EQ(kp.cipher_suite, suite_xwing);
  EXPECT_EQ(kp.leaf_node.signature_key.data, alice.signature.public_key);
  EXPECT_EQ(decode_key_package(encode_key_package(kp)), kp);

  // The private keys open what is sealed to their public keys.
  const Bytes message = bytes("to the new member");
  // The rows hold references into `bundle`, which must outlive them. Testing each pair separately
  // would show up private keys returned in each other's place.
  const struct {
    const char* name;
    const Bytes& public_key;
    const Secret& private_key;
  } keys[] = {
      {"init key", kp.init_key.data, bundle.init_private_key},
      {"leaf encryption key", kp.leaf_node.encryption_key.data, bundle.encryption_private_key},
  };
  for (const auto& k : keys) {
    const HpkeCiphertext ct = suite().hpke_seal(k.public_key, {}, {}, message, alice.random);
    EXPECT_EQ(suite().hpke_open(k.private_key, ct, {}, {}), message) << k.name;
  }

  // A second package differs in both keys and so in its reference.
  const KeyPackage other = alice.create({ext_last_resort}, {last_resort}).key_package;
  EXPECT_NE(other.init_key, kp.init_key);
  EXPECT_NE(other.ref(suite()), kp.ref(suite()));
}

TEST(KeyPackage, CreationRefusesWhatValidationWould) {
  // Each row has one thing wrong. The second lists some type, so a check that the list merely
  // isn't empty would let it through; the third lists last_resort properly, which leaves the
  // leaf's 0x0F00 as the one cause for refusal.
  const struct {
    const char* name;
    std::vector<std::uint16_t> listed;
    std::vector<Extension> kp_ext;
    std::vector<Extension> leaf_ext;
  } cases[] = {
      {"last_resort not listed", {}, {last_resort}, {}},
      {"last_resort listed as another type", {0x000B}, {last_resort}, {}},
      {"unlisted leaf extension", {ext_last_resort}, {last_resort}, {{0x0F00, {}}}},
  };
  for (const auto& c : cases) {
    Creator alice;
    // Creation reports a bad request from its own caller as std::invalid_argument, whereas
    // validation of a finished package throws ProtocolError.
    EXPECT_THROW(alice.create(c.listed, c.kp_ext, c.leaf_ext), std::invalid_argument) << c.name;
  }
  // Default extensions are never listed.
  Creator alice;
  EXPECT_NO_THROW(alice.create({}, {{ext_application_id, bytes("app")}}));
}

TEST(KeyPackage, ValidationRefusals) {
  Creator alice;
  const KeyPackage good = alice.create({ext_last_resort}, {last_resort}).key_package;
  // Renews the package signature after a deliberate change, so that the check a row is about gives
  // the refusal and not the signature check.
  const auto resign = [&](KeyPackage& kp) { kp.sign(suite(), alice.signature.private_key); };
  // The leaf is signed first because the package signature covers the whole leaf, its signature
  // included. In the other order the package signature would be stale at once.
  const auto resign_leaf = [&](KeyPackage& kp) {
    // A leaf in a key package belongs to no group yet, so the group id is empty and the leaf index
    // is the default.
    kp.leaf_node.sign(suite(), alice.signature.private_key, {}, LeafIndex{});
    resign(kp);
  };
  const auto unchanged = [](KeyPackage&) {};
  const struct {
    const char* name;
    std::function<void(KeyPackage&)> change;
    const char* reason;  // a piece of the refusal's text
    // Rows that leave out the last two fields are validated at `inside` under the X-Wing suite;
    // they are given only where the time or the suite is itself what's wrong.
    std::optional<std::uint64_t> now = inside;
    const CipherSuite* as = &suite();
  } cases[] = {
      {"last_resort not listed in the leaf",
       [&](KeyPackage& kp) {
         kp.leaf_node.capabilities.extensions.clear();
         resign_leaf(kp);
       },
       "isn't listed"},
      {"expired", unchanged, "lifetime", not_after + 1},
      {"not yet valid", unchanged, "lifetime", not_before - 1},
      {"tampered signature", [](KeyPackage& kp) { kp.signature[5] ^= 1; }, "key package signature"},
      {"content changed after signing", [](KeyPackage& kp) { kp.extensions.clear(); },
       "key package signature"},
      {"signed by another key",
       [&](KeyPackage& kp) {
         // A well-formed signature from a real key pair, but not from the key that the package's
         // leaf names.
         kp.sign(suite(), suite().signature_key_pair(alice.random).private_key);
       },
       "key package signature"},
      {"tampered leaf signature",
       [&](KeyPackage& kp) {
         // The outer signature is made again over the damaged leaf, so only the leaf's own
         // signature is wrong.
         kp.leaf_node.signature[0] ^= 1;
         resign(kp);
       },
       "leaf node signature"},
      {"protocol version 2",
       [&](KeyPackage& kp) {
         kp.version = 2;
         resign(kp);
       },
       "protocol version"},
      {"another cipher suite", unchanged, "cipher suite", inside, &CipherSuite::get(suite_x25519)},
      {"init key is the encryption key",
       [&](KeyPackage& kp) {
         // The leaf doesn't change here, so renewing the package signature is enough.
         kp.init_key = kp.leaf_node.encryption_key;
         resign(kp);
       },
       "init key"},
      {"leaf node of source update",
       [&](KeyPackage& kp) {
         // The source is part of what the leaf signs, so the leaf has to be signed again as well.
         kp.leaf_node.source = LeafNodeSource::update;
         resign_leaf(kp);
       },
       "source"},
  };
  for (const auto& c : cases) {
    KeyPackage kp = good;
    c.change(kp);
    // EXPECT_THROW would be content with any ProtocolError. Catching it here lets the text be
    // compared, so a row that is refused by some check other than its own fails the test.
    try {
      validate_key_package(*c.as, kp, c.now);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ProtocolError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
          << c.name << ": refused for another reason: " << e.what();
    }
  }
  // The untouched original still validates, which ties each refusal above to its row's change.
  EXPECT_NO_THROW(validate_key_package(suite(), good, inside));
  // One second later, 1'800'000'001, is the "expired" row above.
  EXPECT_NO_THROW(validate_key_package(suite(), good, not_after));  // the bounds are inclusive
}

// A leaf node and key package good enough for encodings; not signed.
KeyPackage plain_key_package(std::uint8_t n) {
  // Each key and signature gets its own filler, so fields swapped by the codec would compare
  // unequal: n = 1 gives init key 1, encryption key 2, signature key 3, leaf signature 4 and
  // package signature 5.
  KeyPackage kp;
  kp.cipher_suite = suite_xwing;
  kp.init_key.data = Bytes(32, n);
  kp.leaf_node.encryption_key.data = Bytes(32, static_cast<std::uint8_t>(n + 1));
  kp.leaf_node.signature_key.data = Bytes(32, static_cast<std::uint8_t>(n + 2));
  kp.leaf_node.credential = Credential::basic(bytes("member"));
  kp.leaf_node.capabilities = capabilities({ext_last_resort});
  kp.leaf_node.lifetime = {not_before, not_after};
  kp.leaf_node.signature = Bytes(64, static_cast<std::uint8_t>(n + 3));
  kp.extensions = {last_resort};
  kp.signature = Bytes(64, static_cast<std::uint8_t>(n + 4));
  return kp;
}

// The order matters: the round-trip test pairs these with its list of types by index and expects
// the Remove of leaf 5 at index 2. PSK appears twice, once for each form of its id.
std::vector<Proposal> every_kind_of_proposal() {
  LeafNode updated = plain_key_package(9).leaf_node;
  updated.source = LeafNodeSource::update;
  return {
      {AddProposal{plain_key_package(1)}},
      {UpdateProposal{updated}},
      {RemoveProposal{LeafIndex{5}}},
      {PreSharedKeyProposal{{ExternalPsk{bytes("psk id")}, Bytes(32, 7)}}},
      {PreSharedKeyProposal{
          {ResumptionPsk{ResumptionPskUsage::application, bytes("g"), 3}, Bytes(32, 8)}}},
      {ReInitProposal{bytes("new group"), protocol_version_mls10, suite_x25519, {last_resort}}},
      {ExternalInitProposal{Bytes(1120, 4)}},
      {GroupContextExtensionsProposal{{{ext_required_capabilities, {0x00, 0x00, 0x00}}}}},
  };
}

TEST(Proposal, EveryKindRoundTrips) {
  // Must stay in step with every_kind_of_proposal(), entry by entry; the loop below is bounded by
  // the proposals and indexes this array unchecked.
  const ProposalType kinds[] = {
      ProposalType::add,           ProposalType::update,
      ProposalType::remove,        ProposalType::psk,
      ProposalType::psk,           ProposalType::reinit,
      ProposalType::external_init, ProposalType::group_context_extensions};
  const auto proposals = every_kind_of_proposal();
  for (std::size_t i = 0; i < proposals.size(); ++i) {
    const Bytes encoded = encode_proposal(proposals[i]);
    EXPECT_EQ(proposals[i].type(), kinds[i]) << "proposal " << i;
    EXPECT_EQ(decode_proposal(encoded), proposals[i]) << "proposal " << i;
  }
  // The type comes first, then the body: Remove of leaf 5.
  EXPECT_EQ(encode_proposal(proposals[2]), (Bytes{0x00, 0x03, 0x00, 0x00, 0x00, 0x05}));
}

TEST(Commit, ProposalsByValueAndByReferenceRoundTrip) {
  Commit commit;
  for (auto& p : every_kind_of_proposal()) commit.proposals.push_back({std::move(p)});
  const Bytes ref = suite().ref_hash("MLS 1.0 Proposal Reference", bytes("a proposal"));
  // Placed at index 1, between the Add and the Update, so the decoder has to switch from value to
  // reference and back within one list.
  commit.proposals.insert(commit.proposals.begin() + 1, ProposalOrRef{ref});
  commit.proposals.push_back({Bytes{}});  // an empty reference is still a reference
  EXPECT_TRUE(commit.proposals[1].is_reference());
  EXPECT_FALSE(commit.proposals[0].is_reference());
  EXPECT_EQ(decode_commit(encode_commit(commit)), commit);

  // With a path.
  UpdatePath path;
  path.leaf_node = plain_key_package(20).leaf_node;
  path.leaf_node.source = LeafNodeSource::commit;
  path.leaf_node.parent_hash = Bytes(32, 0x50);
  // A length above 63 no longer fits the one-byte prefix, so the 1120-byte KEM output also
  // exercises the two-byte form, which the 32-byte fields don't.
  path.nodes.push_back({{Bytes(32, 0x51)}, {{Bytes(1120, 1), Bytes(48, 2)}}});
  commit.path = path;
  EXPECT_EQ(decode_commit(encode_commit(commit)), commit);

  // A commit of one reference and no path, byte by byte.
  const Commit by_ref{{ProposalOrRef{Bytes{0xAA, 0xBB}}}, std::nullopt};
  // 0x04 is the list's length in bytes, not its count of entries. Then come 0x02 for a reference,
  // 0x02 for its length, the two bytes AA BB, and 0x00 for no path.
  EXPECT_EQ(encode_commit(by_ref), (Bytes{0x04, 0x02, 0x02, 0xAA, 0xBB, 0x00}));
}

TEST(Commit, DecodeRefusesMalformed) {
  // Read each row as list length, then 1 for a value or 2 for a reference, then a two-byte
  // proposal type. In "remove cut short" the list claims five bytes, which leaves two for a
  // four-byte leaf index; the decoder mustn't borrow the byte after the list.
  const struct {
    const char* name;
    Bytes encoded;
  } cases[] = {
      {"proposal type 0", {0x03, 0x01, 0x00, 0x00, 0x00}},
      {"proposal type 8", {0x03, 0x01, 0x00, 0x08, 0x00}},
      {"proposal-or-reference type 0", {0x02, 0x00, 0x00, 0x00}},
      {"proposal-or-reference type 3", {0x02, 0x03, 0x00, 0x00}},
      {"remove cut short", {0x05, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00}},
      {"path presence byte 2", {0x00, 0x02}},
      {"trailing byte", {0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) EXPECT_THROW(decode_commit(c.encoded), DecodeError) << c.name;
  // The Remove of leaf 5 with one byte too many: a proposal decoded on its own must use up its
  // input.
  EXPECT_THROW(decode_proposal(Bytes{0x00, 0x03, 0x00, 0x00, 0x00, 0x05, 0x00}), DecodeError);
}

TEST(GroupSecrets, RoundTrip) {
  const PreSharedKeyId psk{ExternalPsk{bytes("psk")}, Bytes(32, 3)};
  const struct {
    const char* name;
    GroupSecrets secrets;
  } cases[] = {
      {"joiner secret only", {Secret(Bytes(32, 1)), std::nullopt, {}}},
      {"with a path secret and a psk", {Secret(Bytes(32, 1)), Secret(Bytes(32, 2)), {psk}}},
  };
  for (const auto& c : cases) {
    // The encoding contains the joiner secret in plain, so it comes back as a Secret and is
    // decoded through its view.
    const Secret encoded = encode_group_secrets(c.secrets);
    EXPECT_EQ(decode_group_secrets(encoded.view()), c.secrets) << c.name;
  }
  // A one-byte joiner secret, then 0x02 where the path secret's presence byte must be 0 or 1, then
  // an empty PSK list.
  EXPECT_THROW(decode_group_secrets(Bytes{0x01, 0x00, 0x02, 0x00}), DecodeError);
}

TEST(RequiredCapabilities, RoundTrip) {
  // The three lists are extensions, proposals and credentials. Their contents differ, so lists
  // written or read in the wrong order would be noticed.
  const RequiredCapabilities rc{{ext_last_resort, 0x0F01}, {0x0008}, {credential_x509}};
  EXPECT_EQ(decode_required_capabilities(encode_required_capabilities(rc)), rc);
  // One zero length byte for each empty list.
  EXPECT_EQ(encode_required_capabilities({}), (Bytes{0x00, 0x00, 0x00}));
}

// A committer's Welcome for one key package, as section 12.4.3.1 builds it; then the joiner's
// side, from the encoded Welcome.
TEST(Welcome, SealedForAKeyPackageOpensAgain) {
  Creator bob;
  const KeyPackageBundle joiner = bob.create({ext_last_resort}, {last_resort});
  // The seed must differ from Creator's. With seeded(1) the committer would draw the same
  // signature key as bob, and the check below that bob's key doesn't verify the GroupInfo would
  // fail.
  crypto::ChaChaRng random = seeded(2);
  const KeyPair committer = suite().signature_key_pair(random);

  const GroupSecrets secrets{Secret(Bytes(32, 0x11)), Secret(Bytes(32, 0x22)), {}};
  // No PSKs are in use, and the PSK secret is then all zeros.
  const Secret psk = zero_secret(suite());
  GroupInfo info;
  info.group_context.cipher_suite = suite_xwing;
  info.group_context.group_id = bytes("group");
  info.group_context.epoch = 4;
  info.group_context.tree_hash = Bytes(32, 0x33);
  info.group_context.confirmed_transcript_hash = Bytes(32, 0x44);
  // The epoch's secrets are derived from the group context, so its fields have to be final before
  // this call. The confirmation tag lies outside the context and can be computed from the result.
  const EpochSecrets epoch = join_epoch(suite(), secrets.joiner_secret, psk, info.group_context);
  info.confirmation_tag = confirmation_tag(suite(), epoch.confirmation_key,
                                           info.group_context.confirmed_transcript_hash);
  info.signer = LeafIndex{2};
  // Signing comes last, once the tag and the signer are in place.
  info.sign(suite(), committer.private_key);

  // The key depends only on the joiner secret and the PSK secret, so a joiner can derive it after
  // opening its own entry.
  const KeyAndNonce kn =
      welcome_key_nonce(suite(), welcome_secret(suite(), secrets.joiner_secret, psk));
  Welcome welcome;
  welcome.cipher_suite = suite_xwing;
  // The GroupInfo is sealed before the group secrets, because its ciphertext is the context they
  // are encrypted under.
  welcome.encrypted_group_info =
      suite().seal(kn.key.view(), kn.nonce.view(), {}, encode_group_info(info));
  // Filler that is never opened. It stands first so that the joiner has to find its entry by
  // reference and can't just take the first one.
  welcome.secrets.push_back({Bytes(32, 0x99), {Bytes(1120, 1), Bytes(64, 2)}});  // someone else
  welcome.secrets.push_back(
      {joiner.key_package.ref(suite()),
       suite().encrypt_with_label(joiner.key_package.init_key.data, "Welcome",
                                  welcome.encrypted_group_info,
                                  encode_group_secrets(secrets).view(), random)});

  const Welcome received = decode_welcome(encode_welcome(welcome));
  ASSERT_EQ(received, welcome);
  const Bytes ref = joiner.key_package.ref(suite());
  const auto entry = std::find_if(received.secrets.begin(), received.secrets.end(),
                                  [&](const auto& s) { return s.new_member == ref; });
  ASSERT_NE(entry, received.secrets.end());
  const auto plain =
      suite().decrypt_with_label(joiner.init_private_key, "Welcome", received.encrypted_group_info,
                                 entry->encrypted_group_secrets);
  // A failed decryption gives an empty result, so the test must stop here before reading it.
  ASSERT_TRUE(plain);
  const GroupSecrets opened = decode_group_secrets(*plain);
  EXPECT_EQ(opened, secrets);

  // Reuses the committer's key and nonce; `opened` equals `secrets`, so the joiner's derivation
  // would start from the same values.
  const auto info_bytes =
      suite().open(kn.key.view(), kn.nonce.view(), {}, received.encrypted_group_info);
  ASSERT_TRUE(info_bytes);
  const GroupInfo opened_info = decode_group_info(*info_bytes);
  EXPECT_EQ(opened_info, info);
  EXPECT_TRUE(opened_info.verify(suite(), committer.public_key));
  EXPECT_FALSE(opened_info.verify(suite(), bob.signature.public_key));

  // The signature covers every field before it.
  GroupInfo changed = opened_info;
  changed.signer = LeafIndex{3};
  EXPECT_FALSE(changed.verify(suite(), committer.public_key));
  // Starts again from the signed GroupInfo; otherwise the altered signer would still be there and
  // the epoch's effect wouldn't be tested by itself.
  changed = opened_info;
  changed.group_context.epoch = 5;
  EXPECT_FALSE(changed.verify(suite(), committer.public_key));

  // The group secrets are bound to the GroupInfo ciphertext they came with.
  Bytes other_info = received.encrypted_group_info;
  // Only the context changes; the key and the encrypted secrets are the ones that opened above.
  other_info[0] ^= 1;
  EXPECT_FALSE(suite().decrypt_with_label(joiner.init_private_key, "Welcome", other_info,
                                          entry->encrypted_group_secrets));
}

}  // namespace
}  // namespace mls
