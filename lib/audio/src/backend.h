// What each host implements behind the public `Host`, `Device` and `Stream`. Internal to the
// library.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/device.h"

namespace audio::detail {

class StreamBackend {
 public:
  virtual ~StreamBackend() = default;
  virtual void play() = 0;
  virtual void pause() = 0;
};

class DeviceBackend {
 public:
  DeviceBackend(std::string id, std::optional<std::string> description)
      : id(std::move(id)), description(std::move(description)) {}
  virtual ~DeviceBackend() = default;

  virtual StreamConfig default_config(bool input) const = 0;
  virtual std::optional<BufferSizeRange> buffer_size_range(bool input) const = 0;
  virtual std::unique_ptr<StreamBackend> open_input(const StreamConfig& config, InputCallback data,
                                                    ErrorCallback error) const = 0;
  virtual std::unique_ptr<StreamBackend> open_output(const StreamConfig& config,
                                                     OutputCallback data,
                                                     ErrorCallback error) const = 0;

  const std::string id;
  const std::optional<std::string> description;
};

class HostBackend {
 public:
  virtual ~HostBackend() = default;
  virtual HostId id() const = 0;
  virtual std::optional<Device> default_device(bool input) const = 0;
  virtual std::vector<Device> devices(bool input) const = 0;
};

// Refuses a configuration no host can stream: an unsupported format, no channels, no rate.
void check_stream_config(const StreamConfig& config);

// Frames per callback: the configured count or 10 ms at the rate.
std::uint32_t callback_frames(const StreamConfig& config);

// Runs a user callback from a C frame: whatever it throws is kept from the library.
template <class F>
bool call_guarded(F&& f) noexcept {
  try {
    f();
    return true;
  } catch (...) {
    return false;
  }
}

// Fills a playback buffer with silence for its format.
void fill_silence(const OutputBuffer& buffer);

std::shared_ptr<HostBackend> make_alsa_host();
// An ALSA device by PCM name, listed or not (the file plugin's argument forms aren't).
std::shared_ptr<DeviceBackend> make_alsa_device(std::string pcm,
                                                std::optional<std::string> description);
std::shared_ptr<HostBackend> make_pulse_host(const HostOptions& options);

}  // namespace audio::detail
