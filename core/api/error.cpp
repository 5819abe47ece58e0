/*
 * Joins a refused call's fields into text, such as "404 missing: no file".
 */
#include "core/api/error.h"

namespace corvane::api {

std::string ApiError::text() const {
  std::string out = std::to_string(status) + " " + code;
  if (!msg.empty()) out += ": " + msg;
  return out;
}

}  // namespace corvane::api
