/*
 * Checks a download against a minisign signature. The release key and the signature both arrive as
 * base64 text and go through decode_signature and then the matching minisign reader before the
 * data is verified. Unreadable input and a mismatch are thrown.
 */
#include "shell/updates/signature.h"

#include "core/app/args.h"
#include "core/unicode.h"
#include "crypto/minisign.h"

namespace corvane::shell::updates {
namespace {

bool is_utf8(std::string_view text) {
  bool valid = true;
  unicode::for_each_code_point(text, [&](std::int32_t c, std::string_view) {
    // A negative value marks bytes that don't decode; the callback can't stop the walk, so it only
    // lowers the flag.
    if (c < 0) valid = false;
  });
  return valid;
}

}  // namespace

std::string decode_signature(std::string_view text) {
  Bytes bytes;
  try {
    bytes = app::decode_file_data(unicode::trim_white_space(text));
  } catch (const Error&) {
    throw Error::literal("a signature that isn't base64");
  }
  std::string decoded(bytes.begin(), bytes.end());
  if (!is_utf8(decoded)) throw Error::literal("a signature that isn't text");
  return decoded;
}

void verify_signature(std::span<const std::uint8_t> data, std::string_view signature,
                      std::string_view release_key) {
  crypto::minisign::PublicKey key;
  try {
    // The key is read first, so when both inputs are unreadable the key's error is reported.
    key = crypto::minisign::read_public_key(decode_signature(release_key));
  } catch (const crypto::minisign::FormatError& e) {
    throw Error::composed(fill("the release key: {}", {e.what()}));
  }
  crypto::minisign::Signature read;
  try {
    read = crypto::minisign::read_signature(decode_signature(signature));
  } catch (const crypto::minisign::FormatError& e) {
    throw Error::composed(fill("the signature: {}", {e.what()}));
  }
  if (!crypto::minisign::verify(key, read, data))
    throw Error::literal("the download's signature doesn't match the release key");
}

}  // namespace corvane::shell::updates
