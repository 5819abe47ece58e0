#include "crypto/argon2.h"

#include <gtest/gtest.h>

#include "vectors.h"

namespace crypto::argon2 {
namespace {

using test::from_hex;

void check(const nlohmann::json& v, bool with_secret) {
  const Params params{v["memory_kib"].get<std::uint32_t>(), v["iterations"].get<std::uint32_t>(),
                      v["parallelism"].get<std::uint32_t>()};
  const Bytes secret = with_secret ? from_hex(v["secret"]) : Bytes{};
  const Bytes ad = with_secret ? from_hex(v["ad"]) : Bytes{};
  const Secret tag = argon2id(from_hex(v["password"]), from_hex(v["salt"]), params,
                              v["tag_length"].get<std::size_t>(), secret, ad);
  EXPECT_EQ(Bytes(tag.data(), tag.data() + tag.size()), from_hex(v["tag"]));
}

TEST(Argon2id, Rfc9106AndReferenceVectors) {
  const auto file = test::load_vectors("misc/argon2/argon2-test-vectors.json");
  int checked = 0;
  for (const auto& v : file["rfc9106_section5"]["vectors"]) {
    if (v["type"] != "argon2id") continue;
    SCOPED_TRACE(v["section"].get<std::string>());
    check(v, true);
    ++checked;
  }
  EXPECT_EQ(checked, 1);
  for (const auto& v : file["reference_argon2id_no_secret"]["vectors"]) {
    if (v["memory_kib"].get<std::uint32_t>() > 65536) continue;  // keeps the test light
    SCOPED_TRACE(v["encoded"].get<std::string>());
    check(v, false);
  }
}

TEST(Argon2id, RefusalsCarryTheLibrarysMessage) {
  const Bytes pwd = {'p'}, salt(16, 1);
  struct Case {
    const char* name;
    Params params;
  };
  const Case cases[] = {
      {"no lanes", {64, 1, 0}}, {"no passes", {64, 0, 1}}, {"too little memory", {4, 1, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      argon2id(pwd, salt, c.params, 16);
      ADD_FAILURE() << "accepted";
    } catch (const Failure& e) {
      EXPECT_FALSE(std::string(e.what()).empty());
    }
  }
}

}  // namespace
}  // namespace crypto::argon2
