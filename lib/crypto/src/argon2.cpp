#include "crypto/argon2.h"

#include <argon2.h>

#include <vector>

namespace crypto::argon2 {

Secret argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                const Params& params, std::size_t length, std::span<const std::uint8_t> secret,
                std::span<const std::uint8_t> associated) {
  Secret out(length);
  // libargon2 takes non-const pointers but only reads the inputs; copies keep that honest.
  Secret pwd(password);
  std::vector<std::uint8_t> salt_copy(salt.begin(), salt.end());
  Secret secret_copy(secret);
  std::vector<std::uint8_t> ad(associated.begin(), associated.end());
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(length);
  ctx.pwd = pwd.data();
  ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
  ctx.salt = salt_copy.data();
  ctx.saltlen = static_cast<std::uint32_t>(salt_copy.size());
  ctx.secret = secret_copy.empty() ? nullptr : secret_copy.data();
  ctx.secretlen = static_cast<std::uint32_t>(secret_copy.size());
  ctx.ad = ad.empty() ? nullptr : ad.data();
  ctx.adlen = static_cast<std::uint32_t>(ad.size());
  ctx.t_cost = params.iterations;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.lanes;
  ctx.threads = params.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) throw Failure(argon2_error_message(rc));
  return out;
}

}  // namespace crypto::argon2
