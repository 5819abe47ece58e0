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

}  // namespace mls
