// Any input either fails to parse with an Error, or parses to a value whose canonical text
// parses back to the same value and writes the same text again.
#include <cstdlib>
#include <string_view>

#include "core/json/json.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json::JsonValue value;
  try {
    value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const Error&) {
    return 0;
  }
  // A parsed value can never trip a writer defect; a Defect escaping here is a crash.
  const std::string text = json::to_text(value);
  const json::JsonValue again = json::parse(text);
  if (json::to_text(again) != text) std::abort();
  // Members keep their order in memory but not in text, so compare canonical forms only.
  (void)json::get(value, "a");
  return 0;
}
