/*
 * Builds a note from defaults, so its `send_state` is already `sent`.
 */
#include "core/client/records.h"

namespace corvane::client {

Message note_message(std::string body, std::uint64_t ts) {
  Message m;
  m.body = std::move(body);
  m.ts = ts;
  m.system = true;
  return m;
}

}  // namespace corvane::client
