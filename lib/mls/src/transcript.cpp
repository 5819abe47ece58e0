#include "mls/transcript.h"

#include <stdexcept>

namespace mls {

Bytes confirmed_transcript_hash(const CipherSuite& suite,
                                std::span<const std::uint8_t> interim_transcript_hash,
                                const AuthenticatedContent& commit) {
  if (commit.content.content_type != ContentType::commit)
    throw std::invalid_argument("mls: transcript hashes cover commits only");
  Writer w;
  w.raw(interim_transcript_hash);
  w.u16(static_cast<std::uint16_t>(commit.wire_format));
  write_framed_content(w, commit.content);
  w.opaque(commit.auth.signature);
  return suite.hash(w.bytes());
}

Bytes interim_transcript_hash(const CipherSuite& suite,
                              std::span<const std::uint8_t> confirmed_transcript_hash,
                              std::span<const std::uint8_t> confirmation_tag) {
  Writer w;
  w.raw(confirmed_transcript_hash);
  w.opaque(confirmation_tag);
  return suite.hash(w.bytes());
}

}  // namespace mls
