// Any input either fails with an Error, or gives a record whose envelope round-trips and
// whose verification fails or succeeds without crashing.
#include <cstdlib>
#include <string_view>

#include "core/signed.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  signed_::SignedRecord record;
  try {
    record = signed_::parse_text(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const Error&) {
    return 0;
  }
  if (signed_::parse_text(signed_::to_text(record)) != record) std::abort();
  (void)signed_::digest(record);
  try {
    signed_::verify_self(record, record.t);
  } catch (const Error&) {
  }
  return 0;
}
