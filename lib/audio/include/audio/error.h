// The audio library's error type.
#pragma once

#include <stdexcept>

namespace audio {

// What the device layer throws when a host can't come up, a device can't be listed or
// described, or a stream can't be built or started. Texts are short and lower-case, so a
// caller can put them after a device's name.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace audio
