// deserialization.json: each vlbytes_header is a whole varint length prefix (RFC 9420 section
// 2.1.2) that decodes to `length`, and encoding `length` gives the header back.
#include "mls/codec.h"
#include "vectors/runner.h"

namespace {

using namespace mls;
using namespace mls::vectors;

Outcome check(const nlohmann::json& c) {
  const Bytes header = hex(c.at("vlbytes_header"));
  const auto length = c.at("length").get<std::uint64_t>();
  MLS_EXPECT_EQ(decode_all<std::uint64_t>(header, [](Reader& r) { return r.varint(); }), length,
                "decoded length");
  Writer w;
  w.varint(length);
  MLS_EXPECT_EQ(w.bytes(), header, "encoded header");
  return pass();
}

const Register reg("deserialization.json", check);

}  // namespace
