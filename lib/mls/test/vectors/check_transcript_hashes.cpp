// transcript-hashes.json: a Commit's confirmation tag, and the confirmed and interim transcript
// hashes it leads to (RFC 9420 section 8.2).
#include <string>

#include "mls/framing.h"
#include "mls/key_schedule.h"
#include "mls/transcript.h"
#include "vectors/runner.h"

namespace {

using namespace mls;
using namespace mls::vectors;

Outcome check(const CipherSuite& suite, const nlohmann::json& c) {
  const Bytes encoded = hex(c.at("authenticated_content"));
  const auto content = decode_authenticated_content(encoded);
  if (content.content.content_type != ContentType::commit) return fail("not a commit");
  MLS_EXPECT_EQ(encode_authenticated_content(content), encoded, "re-encoded content");

  const Bytes confirmed_after = hex(c.at("confirmed_transcript_hash_after"));
  if (!verify_confirmation_tag(suite, Secret(hex(c.at("confirmation_key"))), confirmed_after,
                               *content.auth.confirmation_tag))
    return fail("confirmation tag doesn't verify");

  const Bytes confirmed =
      confirmed_transcript_hash(suite, hex(c.at("interim_transcript_hash_before")), content);
  MLS_EXPECT_EQ(confirmed, confirmed_after, "confirmed transcript hash");
  MLS_EXPECT_EQ(interim_transcript_hash(suite, confirmed, *content.auth.confirmation_tag),
                hex(c.at("interim_transcript_hash_after")), "interim transcript hash");
  return pass();
}

const RegisterPerSuite reg("transcript-hashes.json", check);

}  // namespace
