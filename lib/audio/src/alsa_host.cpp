// The ALSA host: PCMs by name through alsa-lib. The "default" PCM comes first, then what the
// configuration's name hints list. Each stream runs its PCM with blocking reads or writes of
// one period (10 ms by default) on a thread of its own.
#include <alsa/asoundlib.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "backend.h"

namespace audio::detail {
namespace {

constexpr const char* kDefaultPcm = "default";
constexpr const char* kDefaultDescription = "Default Audio Device";

std::string alsa_text(int err) {
  std::string text = snd_strerror(err);
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// alsa-lib writes its own complaints to standard error (an unknown PCM, a busy card while
// listing, a failed write); every failure reaches the caller as an `Error` or through the
// stream's error callback instead.
void quiet(const char*, int, const char*, int, const char*, ...) {}

void quiet_alsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&quiet); });
}

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

Pcm open_pcm(const std::string& name, bool input, int mode) {
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, name.c_str(),
                         input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, mode);
  if (err < 0) throw Error("can't open the device: " + alsa_text(err));
  return Pcm(pcm);
}

HwParams any_params(snd_pcm_t* pcm) {
  snd_pcm_hw_params_t* raw = nullptr;
  if (snd_pcm_hw_params_malloc(&raw) < 0) throw Error("out of memory");
  HwParams params(raw);
  int err = snd_pcm_hw_params_any(pcm, raw);
  if (err < 0) throw Error("can't read the device's parameters: " + alsa_text(err));
  return params;
}

struct FormatPair {
  SampleFormat ours;
  snd_pcm_format_t theirs;
};

// The order a device's default format is picked in: the streamable formats first, then the
// rest, so that a device which offers none of the four is reported with its own format.
constexpr std::array<FormatPair, 13> kFormats{{
    {SampleFormat::i16, SND_PCM_FORMAT_S16},
    {SampleFormat::f32, SND_PCM_FORMAT_FLOAT},
    {SampleFormat::i32, SND_PCM_FORMAT_S32},
    {SampleFormat::u16, SND_PCM_FORMAT_U16},
    {SampleFormat::i24, SND_PCM_FORMAT_S24},
    {SampleFormat::u24, SND_PCM_FORMAT_U24},
    {SampleFormat::u32, SND_PCM_FORMAT_U32},
    {SampleFormat::i8, SND_PCM_FORMAT_S8},
    {SampleFormat::u8, SND_PCM_FORMAT_U8},
    {SampleFormat::f64, SND_PCM_FORMAT_FLOAT64},
    {SampleFormat::dsd_u8, SND_PCM_FORMAT_DSD_U8},
    {SampleFormat::dsd_u16, SND_PCM_FORMAT_DSD_U16_LE},
    {SampleFormat::dsd_u32, SND_PCM_FORMAT_DSD_U32_LE},
}};

snd_pcm_format_t to_alsa(SampleFormat format) {
  for (const auto& f : kFormats) {
    if (f.ours == format) return f.theirs;
  }
  throw Error("sample format " + std::string(format_name(format)) + " isn't supported");
}

std::uint32_t clamp_u32(snd_pcm_uframes_t v) {
  return static_cast<std::uint32_t>(
      std::min<snd_pcm_uframes_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

class AlsaStream final : public StreamBackend {
 public:
  AlsaStream(const std::string& name, bool input, const StreamConfig& config,
             InputCallback input_data, OutputCallback output_data, ErrorCallback error)
      : input_(input),
        format_(config.format),
        channels_(config.channels),
        input_data_(std::move(input_data)),
        output_data_(std::move(output_data)),
        error_(std::move(error)) {
    pcm_ = open_pcm(name, input, 0);
    HwParams hw = any_params(pcm_.get());
    auto set = [&](int err, const char* what) {
      if (err < 0) throw Error(std::string(what) + ": " + alsa_text(err));
    };
    set(snd_pcm_hw_params_set_access(pcm_.get(), hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED),
        "interleaved access isn't supported");
    set(snd_pcm_hw_params_set_format(pcm_.get(), hw.get(), to_alsa(config.format)),
        "the sample format isn't supported");
    set(snd_pcm_hw_params_set_channels(pcm_.get(), hw.get(), config.channels),
        "the channel count isn't supported");
    set(snd_pcm_hw_params_set_rate(pcm_.get(), hw.get(), config.sample_rate, 0),
        "the sample rate isn't supported");
    snd_pcm_uframes_t period = callback_frames(config);
    int dir = 0;
    set(snd_pcm_hw_params_set_period_size_near(pcm_.get(), hw.get(), &period, &dir),
        "the buffer size isn't supported");
    snd_pcm_uframes_t buffer = period * 4;
    set(snd_pcm_hw_params_set_buffer_size_near(pcm_.get(), hw.get(), &buffer),
        "the buffer size isn't supported");
    set(snd_pcm_hw_params(pcm_.get(), hw.get()), "the device refused the configuration");
    snd_pcm_uframes_t actual = 0;
    set(snd_pcm_hw_params_get_period_size(hw.get(), &actual, &dir), "can't read the buffer size");
    // A period far beyond what was asked would make a huge buffer; refuse it.
    if (actual == 0 || actual > (1u << 20)) throw Error("the device chose an unusable buffer size");
    period_ = actual;
    if (std::uint64_t{actual} * channels_ * sample_bytes(format_) > (1u << 26)) {
      throw Error("the buffer is too large");
    }
    rate_ = config.sample_rate;
    set(snd_pcm_hw_params_get_buffer_size(hw.get(), &buffer), "can't read the buffer size");
    buffer_frames_ = std::max(buffer, actual);
    buffer_.resize(period_ * channels_ * sample_bytes(format_));
    thread_ = std::thread([this] { run(); });
  }

  ~AlsaStream() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void play() override {
    std::lock_guard lock(mutex_);
    if (failed_) throw Error("the stream has failed");
    playing_ = true;
    wake_.notify_all();
  }

  void pause() override {
    std::lock_guard lock(mutex_);
    if (failed_) throw Error("the stream has failed");
    playing_ = false;
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "audio-alsa");
    bool running = false;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (running && !playing_ && !stop_) {
          snd_pcm_drop(pcm_.get());
          running = false;
        }
        wake_.wait(lock, [&] { return stop_ || playing_; });
        if (stop_) break;
      }
      if (!running) {
        int err = snd_pcm_prepare(pcm_.get());
        if (err < 0) {
          fail("can't start the device: " + alsa_text(err));
          break;
        }
        if (input_) snd_pcm_start(pcm_.get());
        running = true;
        restart_clock();
      }
      if (!(input_ ? capture_period() : play_period())) break;
      keep_pace();
    }
    snd_pcm_drop(pcm_.get());
  }

  void restart_clock() {
    origin_ = std::chrono::steady_clock::now();
    frames_moved_ = 0;
  }

  // A PCM without a clock of its own ("null", a file) takes and gives samples as fast as it is
  // asked; the thread then keeps to real time, never more than one buffer ahead, instead of
  // spinning. Devices with a clock block in the read or write and never get here ahead.
  void keep_pace() {
    frames_moved_ += period_;
    if (frames_moved_ <= buffer_frames_) return;
    auto due = origin_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(
                                 static_cast<double>(frames_moved_ - buffer_frames_) / rate_));
    if (due <= std::chrono::steady_clock::now()) return;
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, due, [&] { return stop_ || !playing_; });
  }

  // Handles a failed read or write: an overrun or underrun is recovered, anything else (the
  // device unplugged) ends the stream.
  bool recover(snd_pcm_sframes_t err) {
    int rc = snd_pcm_recover(pcm_.get(), static_cast<int>(err), 1);
    if (rc == 0) {
      if (input_) snd_pcm_start(pcm_.get());
      restart_clock();
      return true;
    }
    fail(err == -ENODEV ? std::string("the device is gone")
                        : "the device failed: " + alsa_text(static_cast<int>(err)));
    return false;
  }

  bool play_period() {
    OutputBuffer out{format_, std::span<std::byte>(buffer_)};
    fill_silence(out);
    if (output_data_ && !call_guarded([&] { output_data_(out); })) {
      fail("the playback callback failed");
      return false;
    }
    snd_pcm_uframes_t done = 0;
    const std::size_t frame = channels_ * sample_bytes(format_);
    while (done < period_) {
      snd_pcm_sframes_t n =
          snd_pcm_writei(pcm_.get(), buffer_.data() + done * frame, period_ - done);
      if (n < 0) {
        if (!recover(n)) return false;
        continue;
      }
      done += std::min<snd_pcm_uframes_t>(static_cast<snd_pcm_uframes_t>(n), period_ - done);
    }
    return true;
  }

  bool capture_period() {
    snd_pcm_sframes_t n = snd_pcm_readi(pcm_.get(), buffer_.data(), period_);
    if (n < 0) return recover(n);
    auto frames = std::min<snd_pcm_uframes_t>(static_cast<snd_pcm_uframes_t>(n), period_);
    if (frames == 0) return true;
    InputBuffer in{format_, std::span<const std::byte>(buffer_.data(),
                                                       frames * channels_ * sample_bytes(format_))};
    if (input_data_ && !call_guarded([&] { input_data_(in); })) {
      fail("the capture callback failed");
      return false;
    }
    return true;
  }

  void fail(std::string text) {
    {
      std::lock_guard lock(mutex_);
      failed_ = true;
    }
    if (error_) call_guarded([&] { error_(text); });
    // Stay silent until destroyed.
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return stop_; });
  }

  const bool input_;
  const SampleFormat format_;
  const std::size_t channels_;
  InputCallback input_data_;
  OutputCallback output_data_;
  ErrorCallback error_;
  Pcm pcm_;
  snd_pcm_uframes_t period_ = 0;
  snd_pcm_uframes_t buffer_frames_ = 0;
  std::uint32_t rate_ = 0;
  std::chrono::steady_clock::time_point origin_;  // stream thread only
  std::uint64_t frames_moved_ = 0;                // stream thread only
  std::vector<std::byte> buffer_;                 // stream thread only

  std::mutex mutex_;
  std::condition_variable wake_;
  bool playing_ = false;
  bool stop_ = false;
  bool failed_ = false;
  std::thread thread_;
};

class AlsaDevice final : public DeviceBackend {
 public:
  AlsaDevice(std::string name, std::optional<std::string> description)
      : DeviceBackend(std::move(name), std::move(description)) {
    quiet_alsa();
  }

  StreamConfig default_config(bool input) const override {
    Pcm pcm = open_pcm(id, input, SND_PCM_NONBLOCK);
    HwParams hw = any_params(pcm.get());
    unsigned min_channels = 0;
    unsigned max_channels = 0;
    if (snd_pcm_hw_params_get_channels_min(hw.get(), &min_channels) < 0 ||
        snd_pcm_hw_params_get_channels_max(hw.get(), &max_channels) < 0 || min_channels == 0 ||
        min_channels > max_channels || min_channels > 64) {
      throw Error("the device reports no usable channel count");
    }
    StreamConfig config;
    config.channels = static_cast<std::uint16_t>(std::clamp(2u, min_channels, max_channels));
    if (snd_pcm_hw_params_set_channels(pcm.get(), hw.get(), config.channels) < 0) {
      throw Error("the device reports no usable channel count");
    }
    unsigned rate = 48000;
    if (snd_pcm_hw_params_test_rate(pcm.get(), hw.get(), rate, 0) != 0) {
      int dir = 0;
      if (snd_pcm_hw_params_set_rate_near(pcm.get(), hw.get(), &rate, &dir) < 0 || rate == 0) {
        throw Error("the device reports no usable sample rate");
      }
    }
    config.sample_rate = rate;
    for (const auto& f : kFormats) {
      if (snd_pcm_hw_params_test_format(pcm.get(), hw.get(), f.theirs) == 0) {
        config.format = f.ours;
        return config;
      }
    }
    throw Error("the device reports no known sample format");
  }

  std::optional<BufferSizeRange> buffer_size_range(bool input) const override {
    try {
      Pcm pcm = open_pcm(id, input, SND_PCM_NONBLOCK);
      HwParams hw = any_params(pcm.get());
      snd_pcm_uframes_t min = 0;
      snd_pcm_uframes_t max = 0;
      int dir = 0;
      if (snd_pcm_hw_params_get_period_size_min(hw.get(), &min, &dir) < 0 ||
          snd_pcm_hw_params_get_period_size_max(hw.get(), &max, &dir) < 0) {
        return std::nullopt;
      }
      return BufferSizeRange{clamp_u32(min), clamp_u32(max)};
    } catch (const Error&) {
      return std::nullopt;
    }
  }

  std::unique_ptr<StreamBackend> open_input(const StreamConfig& config, InputCallback data,
                                            ErrorCallback error) const override {
    return std::make_unique<AlsaStream>(id, true, config, std::move(data), nullptr,
                                        std::move(error));
  }
  std::unique_ptr<StreamBackend> open_output(const StreamConfig& config, OutputCallback data,
                                             ErrorCallback error) const override {
    return std::make_unique<AlsaStream>(id, false, config, nullptr, std::move(data),
                                        std::move(error));
  }
};

struct HintsFree {
  void operator()(void** hints) const { snd_device_name_free_hint(hints); }
};

std::string take_hint(void* hint, const char* field) {
  char* v = snd_device_name_get_hint(hint, field);
  if (!v) return {};
  std::string s = v;
  std::free(v);
  return s;
}

class AlsaHost final : public HostBackend {
 public:
  AlsaHost() { quiet_alsa(); }

  HostId id() const override { return HostId::alsa; }

  std::optional<Device> default_device(bool) const override {
    return Device(std::make_shared<AlsaDevice>(kDefaultPcm, kDefaultDescription));
  }

  std::vector<Device> devices(bool input) const override {
    void** raw = nullptr;
    int err = snd_device_name_hint(-1, "pcm", &raw);
    if (err < 0 || !raw) throw Error("can't list the devices: " + alsa_text(err));
    std::unique_ptr<void*, HintsFree> hints(raw);
    std::vector<Device> out;
    for (void** h = raw; *h; ++h) {
      std::string name = take_hint(*h, "NAME");
      if (name.empty()) continue;
      // No IOID means the PCM does both.
      std::string ioid = take_hint(*h, "IOID");
      if (!ioid.empty() && ioid != (input ? "Input" : "Output")) continue;
      std::string desc = take_hint(*h, "DESC");
      std::replace(desc.begin(), desc.end(), '\n', ' ');
      out.emplace_back(std::make_shared<AlsaDevice>(
          name, desc.empty() ? std::nullopt : std::optional<std::string>(desc)));
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<HostBackend> make_alsa_host() { return std::make_shared<AlsaHost>(); }

std::shared_ptr<DeviceBackend> make_alsa_device(std::string pcm,
                                                std::optional<std::string> description) {
  return std::make_shared<AlsaDevice>(std::move(pcm), std::move(description));
}

}  // namespace audio::detail
