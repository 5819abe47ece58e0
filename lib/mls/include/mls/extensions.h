// The generic extension of RFC 9420 section 13: a type and opaque data, as carried by leaf nodes,
// key packages, GroupContext and GroupInfo. This module only encodes and decodes them; what an
// extension's data means, and which types may appear where, is up to the structure carrying it.
//
// Decoding is as strict as the codec. Plain values and pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "mls/codec.h"

namespace mls {

// struct { ExtensionType extension_type; opaque extension_data<V>; } Extension;
struct Extension {
  std::uint16_t type = 0;
  Bytes data;

  bool operator==(const Extension&) const = default;
};

void write_extension(Writer& w, const Extension& extension);
Extension read_extension(Reader& r);

// Extension extensions<V>: a length-prefixed vector, in the given order.
void write_extensions(Writer& w, const std::vector<Extension>& extensions);
std::vector<Extension> read_extensions(Reader& r);

// The first extension of `type`, or nullptr; the pointer is into `extensions`.
const Extension* find_extension(const std::vector<Extension>& extensions, std::uint16_t type);

}  // namespace mls
