// The audio device layer: the ALSA and PulseAudio hosts behind one interface. A host lists its
// capture and playback devices (its default device first on request), a device tells its
// default stream configuration per direction, and a stream runs a data callback on the
// layer's own thread for every buffer the device takes or gives.
//
// Promises:
// - The host names are "ALSA" and "PulseAudio". The ALSA default device is the PCM "default",
//   described as "Default Audio Device"; the PulseAudio default devices are the server's
//   default source and sink. PulseAudio lists the monitor sources of its sinks as capture
//   devices too: they are real sources a stream can be opened on.
// - Streams carry interleaved samples in one of four formats: i16, i32, u16 and f32. Opening
//   a stream in any other format fails with "sample format <name> isn't supported", <name>
//   being `format_name` of it (a device may still report such a format as its default).
// - The default buffer size is 10 ms of frames at the stream's rate.
// - A stream that loses its device (unplugged, its sink unloaded, the server gone) calls its
//   error callback once with a short text and then stays silent until it is destroyed.
//
// Threads: hosts, devices and streams may be used from any thread, one call at a time per
// object. Each PulseAudio `Host` holds one server connection with one main loop thread, shared
// by its devices and streams; each ALSA stream runs a thread of its own. A stream's callbacks
// run on that thread. They must not throw (the layer catches what escapes and reports it as a
// stream error) and must neither destroy their own stream nor call its methods. PulseAudio
// callbacks run under the host's lock, which every call into that host takes: never call the
// layer while holding a lock that a callback takes. After a
// stream's destructor returns, none of its callbacks runs any more. Devices and streams keep
// their host's connection alive, so they may outlive the `Host` object that made them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "audio/error.h"

namespace audio {

namespace detail {
class HostBackend;
class DeviceBackend;
class StreamBackend;
}  // namespace detail

// Every format a host may report. Only i16, i32, u16 and f32 can be streamed.
enum class SampleFormat {
  i8,
  i16,
  i24,
  i32,
  i64,
  u8,
  u16,
  u24,
  u32,
  u64,
  f32,
  f64,
  dsd_u8,
  dsd_u16,
  dsd_u32,
};

// The short name of a format ("i16", "f32", "dsd_u8", ...).
std::string_view format_name(SampleFormat format);
// True for the four formats a stream can carry.
bool format_supported(SampleFormat format);
// Bytes of one sample.
std::size_t sample_bytes(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::f32;
  // Frames per callback; absent means the layer's default.
  std::optional<std::uint32_t> buffer_frames;
};

struct BufferSizeRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
};

// One buffer handed to a capture callback: whole frames of interleaved samples.
struct InputBuffer {
  SampleFormat format;
  std::span<const std::byte> bytes;

  // The samples as T; T must match the format (i16 std::int16_t, i32 std::int32_t,
  // u16 std::uint16_t, f32 float), otherwise the span is empty.
  template <class T>
  std::span<const T> samples() const {
    if (!matches<T>(format)) return {};
    return {reinterpret_cast<const T*>(bytes.data()), bytes.size() / sizeof(T)};
  }

  template <class T>
  static bool matches(SampleFormat f);
};

// One buffer a playback callback fills completely (it comes zeroed for the signed and float
// formats, at mid-scale for u16).
struct OutputBuffer {
  SampleFormat format;
  std::span<std::byte> bytes;

  template <class T>
  std::span<T> samples() const {
    if (!InputBuffer::matches<T>(format)) return {};
    return {reinterpret_cast<T*>(bytes.data()), bytes.size() / sizeof(T)};
  }
};

template <class T>
bool InputBuffer::matches(SampleFormat f) {
  if constexpr (std::is_same_v<T, std::int16_t>) return f == SampleFormat::i16;
  if constexpr (std::is_same_v<T, std::int32_t>) return f == SampleFormat::i32;
  if constexpr (std::is_same_v<T, std::uint16_t>) return f == SampleFormat::u16;
  if constexpr (std::is_same_v<T, float>) return f == SampleFormat::f32;
  return false;
}

using InputCallback = std::function<void(const InputBuffer&)>;
using OutputCallback = std::function<void(const OutputBuffer&)>;
using ErrorCallback = std::function<void(const std::string&)>;

// An opened stream. It starts paused; `play` starts it. Destroying it stops it and closes the
// device.
class Stream {
 public:
  explicit Stream(std::unique_ptr<detail::StreamBackend> backend);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  void play();
  void pause();

 private:
  std::unique_ptr<detail::StreamBackend> backend_;
};

class Device {
 public:
  explicit Device(std::shared_ptr<const detail::DeviceBackend> backend);

  // The layer's identifier: the ALSA PCM name, the PulseAudio source or sink name.
  const std::string& id() const;
  // The human-readable name, when the host gives one.
  const std::optional<std::string>& description_name() const;
  // What a stream in that direction is opened with by default (buffer size absent). Throws
  // `Error` when the device can't be asked (busy, gone, doesn't support the direction).
  StreamConfig default_config(bool input) const;
  // The buffer sizes (frames per callback; ALSA's period sizes) the device accepts in that
  // direction, when known. PulseAudio adapts to any size and reports none.
  std::optional<BufferSizeRange> buffer_size_range(bool input) const;

  // Builds a stream, paused. Throws `Error` when the format isn't supported, the device
  // refuses the configuration or is gone.
  std::unique_ptr<Stream> open_input(const StreamConfig& config, InputCallback data,
                                     ErrorCallback error) const;
  std::unique_ptr<Stream> open_output(const StreamConfig& config, OutputCallback data,
                                      ErrorCallback error) const;

 private:
  std::shared_ptr<const detail::DeviceBackend> backend_;
};

enum class HostId { alsa, pulseaudio };

struct HostOptions {
  // PulseAudio only: the server to connect to ("unix:/path/native", ...); absent means
  // libpulse's own lookup (PULSE_SERVER, the runtime directory, the client config).
  std::optional<std::string> pulse_server;
};

class Host {
 public:
  // Brings a host up. ALSA always comes up; PulseAudio connects to its server here and
  // throws `Error` when the server doesn't answer.
  static std::unique_ptr<Host> open(HostId id, const HostOptions& options = {});
  // The host to use when no other comes up: ALSA.
  static std::unique_ptr<Host> open_default();

  explicit Host(std::shared_ptr<detail::HostBackend> backend);
  ~Host();

  HostId id() const;
  // "ALSA" or "PulseAudio".
  std::string_view name() const;
  // The default capture (input true) or playback device, if the host has one.
  std::optional<Device> default_device(bool input) const;
  // Every device that supports the direction, in the host's own order. Throws `Error` when
  // the host can't enumerate.
  std::vector<Device> devices(bool input) const;

 private:
  std::shared_ptr<detail::HostBackend> backend_;
};

std::string_view host_name(HostId id);

// Whether a PulseAudio server's native socket can be located without connecting:
// PULSE_SERVER is set, or PULSE_RUNTIME_PATH/native or XDG_RUNTIME_DIR/pulse/native exists.
bool pulse_server_located();

}  // namespace audio
