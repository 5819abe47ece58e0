// The GroupContext of RFC 9420 section 8.1: the summary of a group's state in one epoch that
// the key schedule binds every epoch secret to, and its encoding.
//
// Decoding is syntactic and as strict as the codec (trailing bytes are refused); whether the
// version, suite and extensions are acceptable is for the caller to judge. Encoding is
// canonical, so decoding and re-encoding gives back the same bytes. Plain values and pure
// functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "mls/codec.h"
#include "mls/extensions.h"

namespace mls {

// ProtocolVersion mls10.
inline constexpr std::uint16_t protocol_version_mls10 = 1;

struct GroupContext {
  std::uint16_t version = protocol_version_mls10;
  std::uint16_t cipher_suite = 0;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> extensions;

  bool operator==(const GroupContext&) const = default;
};

void write_group_context(Writer& w, const GroupContext& context);
GroupContext read_group_context(Reader& r);

Bytes encode_group_context(const GroupContext& context);
// Throws DecodeError for malformed input, trailing bytes included.
GroupContext decode_group_context(std::span<const std::uint8_t> data);

}  // namespace mls
