#include "mls/framing.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "helpers.h"
#include "mls/transcript.h"

namespace mls {
namespace {

constexpr std::uint16_t suites[] = {suite_x25519, suite_xwing};

// Bodies as RFC 9420 encodes them: Remove(leaf 2); a Commit with no proposals and no path; a
// Commit of one proposal reference and no path.
const Bytes remove_proposal = {0x00, 0x03, 0x00, 0x00, 0x00, 0x02};
const Bytes empty_commit = {0x00, 0x00};
const Bytes reference_commit = {0x04, 0x02, 0x02, 0xab, 0xcd, 0x00};
const Bytes application_data = {'h', 'e', 'l', 'l', 'o'};

// Two members of one group; leaf 1 sends. Sender and receiver hold their own secret trees.
struct Group {
  explicit Group(std::uint16_t id)
      : suite(CipherSuite::get(id)),
        random(seed),
        signer(suite.signature_key_pair(random)),
        encryption_secret(Bytes(32, 0x11)),
        sender_data_secret(Bytes(32, 0x22)),
        membership_key(Bytes(32, 0x33)),
        sender_tree(suite, encryption_secret, 2),
        receiver_tree(suite, encryption_secret, 2) {
    context.cipher_suite = id;
    context.group_id = {'g', 'r', 'o', 'u', 'p'};
    context.epoch = 7;
    context.tree_hash = Bytes(32, 0x44);
    context.confirmed_transcript_hash = Bytes(32, 0x55);
  }

  FramedContent content(ContentType type, Bytes body,
                        Sender sender = Sender::member(LeafIndex{1})) const {
    return {context.group_id, context.epoch, sender, Bytes{'a', 'd'}, type, std::move(body)};
  }

  AuthenticatedContent sign(WireFormat wire_format, FramedContent c) const {
    const bool commit = c.content_type == ContentType::commit;
    auto out = sign_content(suite, wire_format, std::move(c), signer.private_key, &context);
    if (commit) out.auth.confirmation_tag = Bytes(32, 0x66);
    return out;
  }

  PrivateMessage send_private(ContentType type, Bytes body) {
    return protect_private(suite, sender_tree, sender_data_secret,
                           sign(WireFormat::private_message, content(type, std::move(body))), 0,
                           random);
  }

  AuthenticatedContent receive(const PrivateMessage& m) {
    return unprotect_private(suite, receiver_tree, sender_data_secret, m, context, lookup());
  }

  AuthenticatedContent receive(const PublicMessage& m) {
    return unprotect_public(suite, m, membership_key, context, lookup());
  }

  SignatureKeyLookup lookup() const {
    return [this](const FramedContent&) { return signer.public_key; };
  }

  const CipherSuite& suite;
  std::array<std::uint8_t, 32> seed{};
  crypto::ChaChaRng random;
  KeyPair signer;
  GroupContext context;
  Secret encryption_secret;
  Secret sender_data_secret;
  Secret membership_key;
  SecretTree sender_tree;
  SecretTree receiver_tree;
};

struct Body {
  const char* name;
  ContentType type;
  Bytes body;
};
const Body bodies[] = {
    {"application", ContentType::application, application_data},
    {"remove proposal", ContentType::proposal, remove_proposal},
    {"empty commit", ContentType::commit, empty_commit},
    {"commit by reference", ContentType::commit, reference_commit},
};

// Every content type through PrivateMessage, and proposals and commits through PublicMessage,
// encoded in the envelope and back, under both suites.
TEST(Framing, RoundTrips) {
  for (const auto id : suites) {
    for (const auto& b : bodies) {
      SCOPED_TRACE("suite " + std::to_string(id) + ", " + b.name);
      Group g(id);
      const auto sent = g.sign(WireFormat::private_message, g.content(b.type, b.body));
      const auto m =
          protect_private(g.suite, g.sender_tree, g.sender_data_secret, sent, 9, g.random);
      const auto wire = encode_mls_message(
          {protocol_version_mls10, WireFormat::private_message, encode_private_message(m)});
      EXPECT_EQ(g.receive(decode_private_message(decode_mls_message(wire).body)), sent);

      if (b.type == ContentType::application) continue;
      const auto public_sent = g.sign(WireFormat::public_message, g.content(b.type, b.body));
      const auto p = protect_public(g.suite, public_sent, g.membership_key, g.context);
      const auto public_wire = encode_mls_message(
          {protocol_version_mls10, WireFormat::public_message, encode_public_message(p)});
      EXPECT_EQ(g.receive(decode_public_message(decode_mls_message(public_wire).body)),
                public_sent);
    }
  }
}

TEST(Framing, PrivateMessagesOutOfOrderAndReplay) {
  for (const auto id : suites) {
    SCOPED_TRACE("suite " + std::to_string(id));
    Group g(id);
    std::vector<PrivateMessage> sent;
    for (std::uint8_t i = 0; i < 4; ++i)
      sent.push_back(g.send_private(ContentType::application, {i}));
    for (const std::size_t i : {2, 0, 3, 1})
      EXPECT_EQ(g.receive(sent[i]).content.content, Bytes{static_cast<std::uint8_t>(i)});
    EXPECT_THROW(g.receive(sent[0]), std::runtime_error);
  }
}

// A PrivateMessage changed anywhere is refused, and refusing it doesn't use up the generation:
// the real message still decrypts afterwards.
TEST(Framing, TamperedPrivateMessageRefused) {
  using Tamper = std::function<void(PrivateMessage&)>;
  const std::pair<const char*, Tamper> cases[] = {
      {"ciphertext", [](PrivateMessage& m) { m.ciphertext.back() ^= 1; }},
      {"sender data", [](PrivateMessage& m) { m.encrypted_sender_data[0] ^= 1; }},
      {"authenticated data", [](PrivateMessage& m) { m.authenticated_data.push_back(0); }},
      {"group id", [](PrivateMessage& m) { m.group_id[0] ^= 1; }},
      {"epoch", [](PrivateMessage& m) { ++m.epoch; }},
      {"content type", [](PrivateMessage& m) { m.content_type = ContentType::proposal; }},
  };
  for (const auto& [name, tamper] : cases) {
    Group g(suite_x25519);
    const auto real = g.send_private(ContentType::application, application_data);
    auto forged = real;
    tamper(forged);
    EXPECT_THROW(g.receive(forged), std::runtime_error) << name;
    EXPECT_NO_THROW(g.receive(real)) << name;
  }
}

// PrivateMessageContent sealed by hand under the sender's next key: the padding must be all
// zero.
TEST(Framing, PrivateMessagePaddingMustBeZero) {
  struct Case {
    const char* name;
    Bytes padding;
    bool refused;
  };
  const Case cases[] = {
      {"no padding", {}, false},
      {"zero padding", Bytes(32, 0), false},
      {"last byte set", {0, 0, 0, 1}, true},
      {"middle byte set", {0, 0x80, 0, 0}, true},
  };
  for (const auto& c : cases) {
    Group g(suite_x25519);
    const auto signed_content =
        g.sign(WireFormat::private_message, g.content(ContentType::application, application_data));
    Writer plain;
    plain.opaque(application_data);
    write_auth_data(plain, signed_content.auth, ContentType::application);
    plain.raw(c.padding);

    PrivateMessage m{g.context.group_id,
                     g.context.epoch,
                     ContentType::application,
                     signed_content.content.authenticated_data,
                     {},
                     {}};
    const auto next = g.sender_tree.next(LeafIndex{1}, RatchetType::application);
    Writer aad;
    aad.opaque(m.group_id);
    aad.u64(m.epoch);
    aad.u8(static_cast<std::uint8_t>(m.content_type));
    Writer sender_aad = aad;
    aad.opaque(m.authenticated_data);
    m.ciphertext =
        g.suite.seal(next.keys.key.view(), next.keys.nonce.view(), aad.bytes(), plain.bytes());
    Writer sender_data;
    sender_data.u32(1);
    sender_data.u32(next.generation);
    sender_data.u32(0);  // reuse guard
    const auto sk = sender_data_keys(g.suite, g.sender_data_secret, m.ciphertext);
    m.encrypted_sender_data =
        g.suite.seal(sk.key.view(), sk.nonce.view(), sender_aad.bytes(), sender_data.bytes());

    if (c.refused)
      EXPECT_THROW(g.receive(m), DecodeError) << c.name;
    else
      EXPECT_EQ(g.receive(m), signed_content) << c.name;
  }
}

TEST(Framing, PublicMessageChecks) {
  using Tamper = std::function<void(Group&, PublicMessage&)>;
  const std::pair<const char*, Tamper> cases[] = {
      {"membership tag", [](Group&, PublicMessage& m) { m.membership_tag->at(0) ^= 1; }},
      {"no membership tag", [](Group&, PublicMessage& m) { m.membership_tag.reset(); }},
      {"content", [](Group&, PublicMessage& m) { m.content.content.back() ^= 1; }},
      {"epoch", [](Group&, PublicMessage& m) { ++m.content.epoch; }},
      {"signature",
       [](Group& g, PublicMessage& m) {
         // A valid membership tag over a signature that doesn't verify.
         m.auth.signature[0] ^= 1;
         m = protect_public(g.suite, {WireFormat::public_message, m.content, m.auth},
                            g.membership_key, g.context);
       }},
      {"membership key",
       [](Group& g, PublicMessage&) { g.membership_key = Secret(Bytes(32, 0x77)); }},
      {"group context", [](Group& g, PublicMessage&) { g.context.epoch = 8; }},
  };
  for (const auto& [name, tamper] : cases) {
    Group g(suite_xwing);
    auto m = protect_public(
        g.suite,
        g.sign(WireFormat::public_message, g.content(ContentType::proposal, remove_proposal)),
        g.membership_key, g.context);
    tamper(g, m);
    EXPECT_THROW(g.receive(m), std::runtime_error) << name;
  }
}

// What may be sent how: application data only privately, private messages only from members,
// each sender type only its content types, content only in the wire format it was signed for.
TEST(Framing, RefusesContentSentTheWrongWay) {
  Group g(suite_x25519);
  const auto protect_as_public = [&g](const FramedContent& c) {
    protect_public(g.suite, g.sign(WireFormat::public_message, c), g.membership_key, g.context);
  };
  const auto protect_as_private = [&g](const FramedContent& c) {
    protect_private(g.suite, g.sender_tree, g.sender_data_secret,
                    g.sign(WireFormat::private_message, c), 0, g.random);
  };
  struct Case {
    const char* name;
    std::function<void()> protect;
  };
  const Case cases[] = {
      {"application in public",
       [&] { protect_as_public(g.content(ContentType::application, application_data)); }},
      {"external commit",
       [&] {
         protect_as_public(g.content(ContentType::commit, empty_commit, Sender::external(0)));
       }},
      {"new member commit as proposal",
       [&] {
         protect_as_public(
             g.content(ContentType::proposal, remove_proposal, Sender::new_member_commit()));
       }},
      {"new member proposal as commit",
       [&] {
         protect_as_public(
             g.content(ContentType::commit, empty_commit, Sender::new_member_proposal()));
       }},
      {"external sender private",
       [&] {
         protect_as_private(g.content(ContentType::proposal, remove_proposal, Sender::external(0)));
       }},
      {"signed for public, sent private",
       [&] {
         protect_private(
             g.suite, g.sender_tree, g.sender_data_secret,
             g.sign(WireFormat::public_message, g.content(ContentType::proposal, remove_proposal)),
             0, g.random);
       }},
      {"commit without confirmation tag",
       [&] {
         protect_private(g.suite, g.sender_tree, g.sender_data_secret,
                         sign_content(g.suite, WireFormat::private_message,
                                      g.content(ContentType::commit, empty_commit),
                                      g.signer.private_key, &g.context),
                         0, g.random);
       }},
  };
  for (const auto& c : cases) EXPECT_THROW(c.protect(), std::invalid_argument) << c.name;
}

// Refusals of malformed encodings; the good encodings they are made from decode.
TEST(Framing, DecodeRefusesMalformed) {
  Group g(suite_x25519);
  const Bytes public_message = encode_public_message(protect_public(
      g.suite, g.sign(WireFormat::public_message, g.content(ContentType::commit, reference_commit)),
      g.membership_key, g.context));
  ASSERT_NO_THROW(decode_public_message(public_message));
  const Bytes envelope =
      encode_mls_message({protocol_version_mls10, WireFormat::public_message, public_message});
  ASSERT_NO_THROW(decode_mls_message(envelope));

  const auto with = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  // The commit starts after group_id (6), epoch (8), sender (5), authenticated_data (3) and
  // content_type (1).
  constexpr std::size_t commit_at = 23;
  struct Case {
    const char* name;
    std::function<void()> decode;
  };
  const Case cases[] = {
      {"envelope of version 2", [&] { decode_mls_message(with(envelope, 1, 2)); }},
      {"envelope of wire format 6", [&] { decode_mls_message(with(envelope, 3, 6)); }},
      {"truncated envelope",
       [&] { decode_mls_message(Bytes(envelope.begin(), envelope.begin() + 3)); }},
      {"truncated message",
       [&] { decode_public_message(Bytes(public_message.begin(), public_message.end() - 1)); }},
      {"trailing byte",
       [&] {
         Bytes b = public_message;
         b.push_back(0);
         decode_public_message(b);
       }},
      {"sender type 5", [&] { decode_public_message(with(public_message, 14, 5)); }},
      {"content type 4", [&] { decode_public_message(with(public_message, 22, 4)); }},
      {"proposal-or-reference type 3",
       [&] { decode_public_message(with(public_message, commit_at + 1, 3)); }},
      {"unknown proposal type",
       [&] {
         FramedContent c = g.content(ContentType::proposal, {0x00, 0x08, 0x00});
         Writer w;
         write_framed_content(w, c);
         decode_all<FramedContent>(w.bytes(), read_framed_content);
       }},
      {"remove proposal cut short",
       [&] {
         FramedContent c = g.content(ContentType::proposal, {0x00, 0x03, 0x00, 0x00});
         Writer w;
         write_framed_content(w, c);
         decode_all<FramedContent>(w.bytes(), read_framed_content);
       }},
  };
  for (const auto& c : cases) EXPECT_THROW(c.decode(), DecodeError) << c.name;
}

// A transcript hash covers a commit only.
TEST(Framing, TranscriptHashRefusesNonCommit) {
  Group g(suite_xwing);
  const auto proposal =
      g.sign(WireFormat::public_message, g.content(ContentType::proposal, remove_proposal));
  EXPECT_THROW(confirmed_transcript_hash(g.suite, Bytes(32, 0x01), proposal),
               std::invalid_argument);
}

// The published vectors: $CORVANE_MLS_VECTORS, else the shared folder beside the project.
nlohmann::json load_vectors(const std::string& file) {
  const char* env = std::getenv("CORVANE_MLS_VECTORS");
  const std::filesystem::path folder =
      env && *env ? std::filesystem::path(env) : std::filesystem::path(MLS_VECTORS_DEFAULT);
  std::ifstream in(folder / file);
  if (!in) throw std::runtime_error("missing vector file " + (folder / file).string());
  return nlohmann::json::parse(in);
}

// messages.json holds syntactically valid messages with every kind of proposal and commit
// body (key packages, leaf nodes, update paths): each PublicMessage and PrivateMessage decodes
// and re-encodes to the same bytes, and each body is found to end exactly where it does.
TEST(Framing, MessagesVectorsRoundTrip) {
  const auto cases = load_vectors("messages.json");
  ASSERT_FALSE(cases.empty());
  const std::pair<const char*, std::uint16_t> proposals[] = {
      {"add_proposal", 1},
      {"update_proposal", 2},
      {"remove_proposal", 3},
      {"pre_shared_key_proposal", 4},
      {"re_init_proposal", 5},
      {"external_init_proposal", 6},
      {"group_context_extensions_proposal", 7},
  };
  const auto round_trip = [](ContentType type, const Bytes& body) {
    Writer w;
    write_framed_content(w, FramedContent{{1}, 2, Sender::member(LeafIndex{3}), {}, type, body});
    return decode_all<FramedContent>(w.bytes(), read_framed_content).content;
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    for (const char* name :
         {"public_message_application", "public_message_proposal", "public_message_commit"}) {
      const Bytes wire = testing::from_hex(c.at(name).get<std::string>());
      const auto m = decode_mls_message(wire);
      ASSERT_EQ(m.wire_format, WireFormat::public_message) << name;
      const Bytes again = encode_mls_message(
          {m.version, m.wire_format, encode_public_message(decode_public_message(m.body))});
      EXPECT_EQ(again, wire) << name;
    }
    const Bytes wire = testing::from_hex(c.at("private_message").get<std::string>());
    const auto m = decode_mls_message(wire);
    ASSERT_EQ(m.wire_format, WireFormat::private_message);
    EXPECT_EQ(encode_mls_message({m.version, m.wire_format,
                                  encode_private_message(decode_private_message(m.body))}),
              wire);

    for (const auto& [name, type] : proposals) {
      Bytes body = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type)};
      const Bytes value = testing::from_hex(c.at(name).get<std::string>());
      body.insert(body.end(), value.begin(), value.end());
      EXPECT_EQ(round_trip(ContentType::proposal, body), body) << name;
    }
    const Bytes commit = testing::from_hex(c.at("commit").get<std::string>());
    EXPECT_EQ(round_trip(ContentType::commit, commit), commit) << "commit";
  }
}

}  // namespace
}  // namespace mls
