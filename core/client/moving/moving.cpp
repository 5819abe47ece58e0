#include "core/client/moving/moving.h"

namespace corvane::client::moving {

bool finish_move(Client& client) {
  if (!client.pending_move) return false;
  // Moving accounts arrives with device management; until then a recorded move is reported
  // and the account stays with its current homeserver.
  throw Error::literal("this version of Corvane can't finish moving an account yet");
}

}  // namespace corvane::client::moving
