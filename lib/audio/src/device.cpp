// The public face of the hosts: forwards to the backend of each host, and the sample formats.
#include "audio/device.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "backend.h"

namespace audio {

// Calls on `Host`, `Device` and `Stream` go straight to the backend object each one holds. Opening
// a stream through a `Device` does more: the configuration is checked first, then the backend's
// stream is wrapped in a `Stream` that owns it. The helpers in `detail` also serve the backends,
// which size their buffers and write silence with them.
std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::i8:
      return "i8";
    case SampleFormat::i16:
      return "i16";
    case SampleFormat::i24:
      return "i24";
    case SampleFormat::i32:
      return "i32";
    case SampleFormat::i64:
      return "i64";
    case SampleFormat::u8:
      return "u8";
    case SampleFormat::u16:
      return "u16";
    case SampleFormat::u24:
      return "u24";
    case SampleFormat::u32:
      return "u32";
    case SampleFormat::u64:
      return "u64";
    case SampleFormat::f32:
      return "f32";
    case SampleFormat::f64:
      return "f64";
    case SampleFormat::dsd_u8:
      return "dsd_u8";
    case SampleFormat::dsd_u16:
      return "dsd_u16";
    case SampleFormat::dsd_u32:
      return "dsd_u32";
  }
  // With no default label above, compilers can warn about an enumerator left out; a value matching
  // no case ends here.
  return "unknown";
}

// Narrower than the formats that have a name and a size. PulseAudio's `to_pulse` accepts the same
// four, so a format added here needs a case there too.
bool format_supported(SampleFormat format) {
  return format == SampleFormat::i16 || format == SampleFormat::i32 ||
         format == SampleFormat::u16 || format == SampleFormat::f32;
}

// The 24-bit formats count as packed: 480 mono frames of i24 take 1440 bytes, not 1920.
std::size_t sample_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::i8:
    case SampleFormat::u8:
    case SampleFormat::dsd_u8:
      return 1;
    case SampleFormat::i16:
    case SampleFormat::u16:
    case SampleFormat::dsd_u16:
      return 2;
    case SampleFormat::i24:
    case SampleFormat::u24:
      return 3;
    case SampleFormat::i32:
    case SampleFormat::u32:
    case SampleFormat::f32:
    case SampleFormat::dsd_u32:
      return 4;
    case SampleFormat::i64:
    case SampleFormat::u64:
    case SampleFormat::f64:
      return 8;
  }
  return 0;
}

namespace detail {

void check_stream_config(const StreamConfig& config) {
  if (!format_supported(config.format)) {
    throw Error("sample format " + std::string(format_name(config.format)) + " isn't supported");
  }
  if (config.channels == 0) throw Error("a stream needs at least one channel");
  if (config.sample_rate == 0) throw Error("a stream needs a sample rate");
  // An unset count passes and gets the default; a zero must stop here because `callback_frames`
  // returns a set count unchanged.
  if (config.buffer_frames && *config.buffer_frames == 0) {
    throw Error("a stream needs at least one frame per buffer");
  }
}

std::uint32_t callback_frames(const StreamConfig& config) {
  if (config.buffer_frames) return *config.buffer_frames;
  // 44100 Hz gives 441 frames and 22050 gives 220, rounded down. Below 100 Hz the division yields
  // 0, hence the floor of one frame.
  return std::max<std::uint32_t>(1, config.sample_rate / 100);
}

void fill_silence(const OutputBuffer& buffer) {
  if (buffer.format == SampleFormat::u16) {
    // Unsigned samples rest at mid-range; zero would be full negative swing. `PulseStream` later
    // flips the top bit, turning 0x8000 into a signed 0.
    for (auto& s : buffer.samples<std::uint16_t>()) s = 0x8000;
  } else {
    // All-zero bytes are silence for i16 and i32, and for f32, where they read as 0.0.
    std::memset(buffer.bytes.data(), 0, buffer.bytes.size());
  }
}

}  // namespace detail

Stream::Stream(std::unique_ptr<detail::StreamBackend> backend) : backend_(std::move(backend)) {}
// Defined here because `unique_ptr` needs the complete `StreamBackend` to delete it.
Stream::~Stream() = default;
void Stream::play() { backend_->play(); }
void Stream::pause() { backend_->pause(); }

Device::Device(std::shared_ptr<const detail::DeviceBackend> backend)
    : backend_(std::move(backend)) {}
// The reference points into the backend, so it is valid only while something keeps that backend
// alive.
const std::string& Device::id() const { return backend_->id; }
const std::optional<std::string>& Device::description_name() const { return backend_->description; }
StreamConfig Device::default_config(bool input) const { return backend_->default_config(input); }
std::optional<BufferSizeRange> Device::buffer_size_range(bool input) const {
  return backend_->buffer_size_range(input);
}
std::unique_ptr<Stream> Device::open_input(const StreamConfig& config, InputCallback data,
                                           ErrorCallback error) const {
  detail::check_stream_config(config);
  return std::make_unique<Stream>(backend_->open_input(config, std::move(data), std::move(error)));
}
std::unique_ptr<Stream> Device::open_output(const StreamConfig& config, OutputCallback data,
                                            ErrorCallback error) const {
  detail::check_stream_config(config);
  return std::make_unique<Stream>(backend_->open_output(config, std::move(data), std::move(error)));
}

std::unique_ptr<Host> Host::open(HostId id, const HostOptions& options) {
  switch (id) {
    case HostId::alsa:
      return std::make_unique<Host>(detail::make_alsa_host());
    case HostId::pulseaudio:
      // Connects while constructing, so an unreachable server makes `open` throw.
      return std::make_unique<Host>(detail::make_pulse_host(options));
  }
  throw Error("unknown audio host");
}

// Doesn't probe for a PulseAudio server; a caller wanting that host passes its id to `open`.
std::unique_ptr<Host> Host::open_default() { return open(HostId::alsa); }

Host::Host(std::shared_ptr<detail::HostBackend> backend) : backend_(std::move(backend)) {}
Host::~Host() = default;
HostId Host::id() const { return backend_->id(); }
std::string_view Host::name() const { return host_name(backend_->id()); }
std::optional<Device> Host::default_device(bool input) const {
  return backend_->default_device(input);
}
std::vector<Device> Host::devices(bool input) const { return backend_->devices(input); }

std::string_view host_name(HostId id) { return id == HostId::alsa ? "ALSA" : "PulseAudio"; }

namespace {
// `stat` follows symbolic links, so a link to a socket counts. Nothing connects, so a socket left
// without a listener counts too.
bool socket_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}
const char* nonempty_env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}
}  // namespace

// `PULSE_SERVER` is accepted on presence alone, so true doesn't promise that a connection will
// succeed.
bool pulse_server_located() {
  if (nonempty_env("PULSE_SERVER")) return true;
  if (const char* dir = nonempty_env("PULSE_RUNTIME_PATH")) {
    if (socket_exists(std::string(dir) + "/native")) return true;
  }
  // Also reached when `PULSE_RUNTIME_PATH` is set but holds no socket. With /run/user/1000 the
  // path tried is /run/user/1000/pulse/native.
  if (const char* dir = nonempty_env("XDG_RUNTIME_DIR")) {
    if (socket_exists(std::string(dir) + "/pulse/native")) return true;
  }
  return false;
}

}  // namespace audio
