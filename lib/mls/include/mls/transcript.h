// The transcript hashes of RFC 9420 section 8.2, which chain every Commit of a group into the
// GroupContext of the epoch it starts:
//
//   confirmed_transcript_hash_[n] = Hash(interim_transcript_hash_[n-1] ||
//                                        ConfirmedTranscriptHashInput_[n])
//   interim_transcript_hash_[n]   = Hash(confirmed_transcript_hash_[n] ||
//                                        InterimTranscriptHashInput_[n])
//
// ConfirmedTranscriptHashInput is the Commit's wire format, FramedContent and signature;
// InterimTranscriptHashInput its confirmation tag. Pure functions, safe from any thread.
#pragma once

#include <span>

#include "mls/codec.h"
#include "mls/framing.h"
#include "mls/suite.h"

namespace mls {

// Throws std::invalid_argument unless `commit` holds a Commit. Its confirmation tag isn't used
// (it is computed from this hash).
Bytes confirmed_transcript_hash(const CipherSuite& suite,
                                std::span<const std::uint8_t> interim_transcript_hash,
                                const AuthenticatedContent& commit);

Bytes interim_transcript_hash(const CipherSuite& suite,
                              std::span<const std::uint8_t> confirmed_transcript_hash,
                              std::span<const std::uint8_t> confirmation_tag);

}  // namespace mls
