// key-schedule.json: the GroupContext encoding and the epoch key schedule of RFC 9420 section 8,
// followed epoch by epoch from the initial init_secret, both as the committer derives it and as
// a joiner does from the joiner_secret.
#include <string>

#include "mls/group_context.h"
#include "mls/key_schedule.h"
#include "vectors/runner.h"

namespace {

using namespace mls;
using namespace mls::vectors;

Bytes bytes(const Secret& secret) { return Bytes(secret.view().begin(), secret.view().end()); }

Outcome check(const CipherSuite& suite, const nlohmann::json& c) {
  const Bytes group_id = hex(c.at("group_id"));
  Secret init_secret(hex(c.at("initial_init_secret")));
  std::uint64_t epoch = 0;
  for (const auto& e : c.at("epochs")) {
    const std::string at = "epoch " + std::to_string(epoch) + ": ";
    GroupContext context;
    context.cipher_suite = suite.id();
    context.group_id = group_id;
    context.epoch = epoch;
    context.tree_hash = hex(e.at("tree_hash"));
    context.confirmed_transcript_hash = hex(e.at("confirmed_transcript_hash"));
    MLS_EXPECT_EQ(encode_group_context(context), hex(e.at("group_context")), at + "group_context");
    MLS_EXPECT_EQ(decode_group_context(hex(e.at("group_context"))), context,
                  at + "decoded group_context");

    const Secret commit_secret(hex(e.at("commit_secret")));
    const Secret psk(hex(e.at("psk_secret")));
    const NewEpoch next = advance_epoch(suite, init_secret, commit_secret, psk, context);
    const EpochSecrets& s = next.secrets;
    MLS_EXPECT_EQ(bytes(next.joiner_secret), hex(e.at("joiner_secret")), at + "joiner_secret");
    MLS_EXPECT_EQ(bytes(next.welcome_secret), hex(e.at("welcome_secret")), at + "welcome_secret");
    MLS_EXPECT_EQ(bytes(s.init_secret), hex(e.at("init_secret")), at + "init_secret");
    MLS_EXPECT_EQ(bytes(s.sender_data_secret), hex(e.at("sender_data_secret")),
                  at + "sender_data_secret");
    MLS_EXPECT_EQ(bytes(s.encryption_secret), hex(e.at("encryption_secret")),
                  at + "encryption_secret");
    MLS_EXPECT_EQ(bytes(s.exporter_secret), hex(e.at("exporter_secret")), at + "exporter_secret");
    MLS_EXPECT_EQ(bytes(s.epoch_authenticator), hex(e.at("epoch_authenticator")),
                  at + "epoch_authenticator");
    MLS_EXPECT_EQ(bytes(s.external_secret), hex(e.at("external_secret")), at + "external_secret");
    MLS_EXPECT_EQ(bytes(s.confirmation_key), hex(e.at("confirmation_key")),
                  at + "confirmation_key");
    MLS_EXPECT_EQ(bytes(s.membership_key), hex(e.at("membership_key")), at + "membership_key");
    MLS_EXPECT_EQ(bytes(s.resumption_psk), hex(e.at("resumption_psk")), at + "resumption_psk");
    MLS_EXPECT_EQ(external_key_pair(suite, s.external_secret).public_key, hex(e.at("external_pub")),
                  at + "external_pub");

    // The exporter label is used as the text given (it only looks like hex).
    const auto& x = e.at("exporter");
    const Secret exported = mls_exporter(suite, s.exporter_secret, x.at("label").get<std::string>(),
                                         hex(x.at("context")), x.at("length").get<std::size_t>());
    MLS_EXPECT_EQ(bytes(exported), hex(x.at("secret")), at + "exporter secret");

    // A joiner holding only the joiner_secret reaches the same epoch.
    MLS_EXPECT_EQ(welcome_secret(suite, next.joiner_secret, psk), next.welcome_secret,
                  at + "joiner's welcome_secret");
    const EpochSecrets joined = join_epoch(suite, next.joiner_secret, psk, context);
    MLS_EXPECT_EQ(joined.init_secret, s.init_secret, at + "joiner's init_secret");
    MLS_EXPECT_EQ(joined.encryption_secret, s.encryption_secret, at + "joiner's encryption_secret");
    MLS_EXPECT_EQ(joined.epoch_authenticator, s.epoch_authenticator,
                  at + "joiner's epoch_authenticator");

    init_secret = s.init_secret;
    ++epoch;
  }
  if (epoch == 0) return fail("no epochs");
  return pass();
}

const RegisterPerSuite reg("key-schedule.json", check);

}  // namespace
