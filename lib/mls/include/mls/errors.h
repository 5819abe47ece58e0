// The library's refusal of well-formed input that breaks a rule of the protocol: a bad
// signature, a tree whose parent hashes don't chain, a key used twice. Malformed encodings are
// refused with `DecodeError` (codec.h) instead; misuse by the caller (an index outside the
// tree) with std::invalid_argument. Texts are short and lower-case.
#pragma once

#include <stdexcept>

namespace mls {

class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A commit signed by this member's own leaf that it has neither pending nor merged: the state
// it was made from is gone here (or another copy of this member made it), and a member can't
// process a commit over its own path. Told apart so that the caller can stop following the
// group instead of waiting for a step it will never take.
class UnknownOwnCommit : public ProtocolError {
 public:
  using ProtocolError::ProtocolError;
};

}  // namespace mls
