// The PulseAudio host: one threaded main loop and one context per host, shared by the host's
// devices and streams, speaking the server's native protocol through libpulse's
// asynchronous API. Every libpulse call from outside the loop thread holds the loop's lock;
// the callbacks below run on the loop thread with that lock held.
#include <errno.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "backend.h"

namespace audio::detail {
namespace {

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// The connection to one server. Lives as long as the host or any of its devices and streams.
class Connection {
 public:
  explicit Connection(const std::optional<std::string>& server) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) throw Error("can't create the pulseaudio main loop");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "audio device layer");
    if (!context_) {
      pa_threaded_mainloop_free(loop_);
      throw Error("can't create the pulseaudio context");
    }
    pa_context_set_state_callback(context_, &Connection::on_state, this);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      release();
      throw Error("can't start the pulseaudio main loop");
    }
    std::string failure;
    {
      LoopLock lock(loop_);
      if (pa_context_connect(context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                             nullptr) < 0) {
        failure = error_text();
      } else {
        for (;;) {
          pa_context_state_t state = pa_context_get_state(context_);
          if (state == PA_CONTEXT_READY) break;
          if (!PA_CONTEXT_IS_GOOD(state)) {
            failure = error_text();
            break;
          }
          pa_threaded_mainloop_wait(loop_);
        }
      }
    }
    if (!failure.empty()) {
      release();
      throw Error("can't connect to the pulseaudio server: " + failure);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { release(); }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // The last error of the context, as a short lower-case text. Call with the lock held.
  std::string error_text() const { return lower(pa_strerror(pa_context_errno(context_))); }

  // Waits (lock held) until an operation has finished; throws when it couldn't be started.
  void wait(pa_operation* op) const {
    if (!op) throw Error("pulseaudio request failed: " + error_text());
    pa_operation_set_state_callback(op, &Connection::on_operation, loop_);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    if (!done) throw Error("pulseaudio request cancelled: " + error_text());
  }

  void check_ready() const {
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
      throw Error("the pulseaudio server connection is gone");
    }
  }

 private:
  static void on_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<Connection*>(self)->loop_, 0);
  }
  static void on_operation(pa_operation*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  void release() {
    if (!loop_) return;
    pa_threaded_mainloop_stop(loop_);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// The formats the server reports, as the layer names them. Big-endian and companded formats
// have no name of ours; the server converts them, so they are offered as f32.
SampleFormat from_pulse(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8:
      return SampleFormat::u8;
    case PA_SAMPLE_S16NE:
      return SampleFormat::i16;
    case PA_SAMPLE_S32NE:
      return SampleFormat::i32;
    case PA_SAMPLE_FLOAT32NE:
      return SampleFormat::f32;
    case PA_SAMPLE_S24NE:
    case PA_SAMPLE_S24_32NE:
      return SampleFormat::i24;
    default:
      return SampleFormat::f32;
  }
}

// u16 isn't a server format: it travels as s16 with the top bit flipped by us.
pa_sample_format_t to_pulse(SampleFormat format) {
  switch (format) {
    case SampleFormat::i16:
    case SampleFormat::u16:
      return PA_SAMPLE_S16NE;
    case SampleFormat::i32:
      return PA_SAMPLE_S32NE;
    case SampleFormat::f32:
      return PA_SAMPLE_FLOAT32NE;
    default:
      throw Error("sample format " + std::string(format_name(format)) + " isn't supported");
  }
}

void flip_top_bits(std::span<std::byte> bytes) {
  auto* s = reinterpret_cast<std::uint16_t*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size() / 2; ++i) s[i] ^= 0x8000;
}

class PulseStream final : public StreamBackend {
 public:
  PulseStream(std::shared_ptr<Connection> connection, const std::string& device, bool input,
              const StreamConfig& config, InputCallback input_data, OutputCallback output_data,
              ErrorCallback error)
      : connection_(std::move(connection)),
        format_(config.format),
        input_data_(std::move(input_data)),
        output_data_(std::move(output_data)),
        error_(std::move(error)) {
    if (config.channels > PA_CHANNELS_MAX) throw Error("too many channels");
    if (config.sample_rate > PA_RATE_MAX) throw Error("sample rate too high");
    pa_sample_spec layout{to_pulse(config.format), config.sample_rate,
                          static_cast<std::uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&layout)) throw Error("invalid stream configuration");
    frame_bytes_ = pa_frame_size(&layout);
    std::uint64_t buffer_bytes = std::uint64_t{callback_frames(config)} * frame_bytes_;
    if (frame_bytes_ == 0 || buffer_bytes > (1u << 26)) throw Error("buffer size too large");

    LoopLock lock(connection_->loop());
    connection_->check_ready();
    stream_ =
        pa_stream_new(connection_->context(), input ? "capture" : "playback", &layout, nullptr);
    if (!stream_) throw Error("can't create the stream: " + connection_->error_text());
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    if (input) {
      pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    } else {
      pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
    }
    pa_buffer_attr attr;
    // Capture: the server holds at most a quarter of a second for a reader that fell behind
    // (a process not run for a while). Left to itself it keeps seconds, and every sample of
    // them would reach the reader late, for as long as the stream lasts.
    const std::uint64_t quarter_second = std::uint64_t{config.sample_rate} / 4 * frame_bytes_;
    attr.maxlength = input ? static_cast<std::uint32_t>(std::max(quarter_second, 4 * buffer_bytes))
                           : static_cast<std::uint32_t>(-1);
    // Playback: the server keeps two buffers queued and asks for one at a time. Left to
    // itself it asks for a quarter of the queue, four times as many wake-ups of the main loop
    // for the same sound, which was most of what a call's audio cost.
    attr.tlength = static_cast<std::uint32_t>(2 * buffer_bytes);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(buffer_bytes);
    attr.fragsize = static_cast<std::uint32_t>(buffer_bytes);
    // A stream stays on the device it was opened on: when that goes, the stream fails and the
    // owner hears of it, rather than the server moving it somewhere the user didn't choose.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_DONT_MOVE);
    int rc =
        input ? pa_stream_connect_record(stream_, device.c_str(), &attr, flags)
              : pa_stream_connect_playback(stream_, device.c_str(), &attr, flags, nullptr, nullptr);
    std::string failure;
    if (rc < 0) {
      failure = connection_->error_text();
    } else {
      for (;;) {
        pa_stream_state_t state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) {
          failure = connection_->error_text();
          break;
        }
        pa_threaded_mainloop_wait(connection_->loop());
      }
    }
    if (!failure.empty()) {
      drop_stream();
      throw Error("can't open the stream: " + failure);
    }
    ready_ = true;
  }

  ~PulseStream() override {
    LoopLock lock(connection_->loop());
    drop_stream();
  }

  void play() override { cork(false); }
  void pause() override { cork(true); }

 private:
  void cork(bool paused) {
    LoopLock lock(connection_->loop());
    if (failed_) throw Error("the stream has failed");
    int ok = 0;
    playing_ = !paused;
    connection_->wait(pa_stream_cork(stream_, paused ? 1 : 0, &PulseStream::on_success, &ok));
    if (!ok) {
      playing_ = false;
      throw Error("can't " + std::string(paused ? "pause" : "start") + " the stream");
    }
  }

  void drop_stream() {
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  void fail(std::string text) {
    if (failed_) return;
    failed_ = true;
    if (error_) call_guarded([&] { error_(text); });
  }

  static void on_success(pa_stream*, int success, void* ok) { *static_cast<int*>(ok) = success; }

  static void on_state(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
    pa_stream_state_t state = pa_stream_get_state(s);
    if (self->ready_ && !PA_STREAM_IS_GOOD(state)) {
      int err = pa_context_errno(self->connection_->context());
      self->fail(err == PA_ERR_KILLED || err == PA_ERR_NOENTITY
                     ? std::string("the device is gone")
                     : "the stream failed: " + self->connection_->error_text());
    }
  }

  static void on_write(pa_stream* s, size_t requested, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    while (requested >= self->frame_bytes_) {
      void* data = nullptr;
      size_t n = requested;
      if (pa_stream_begin_write(s, &data, &n) < 0 || !data) return;
      n = std::min(n, requested);
      n -= n % self->frame_bytes_;
      if (n == 0) {
        pa_stream_cancel_write(s);
        return;
      }
      OutputBuffer buffer{self->format_, {static_cast<std::byte*>(data), n}};
      fill_silence(buffer);
      // The server asks for a prefill while the stream is still corked; that is silence, so
      // that the data callback first runs after `play`.
      if (self->playing_ && !self->failed_ && self->output_data_) {
        if (!call_guarded([&] { self->output_data_(buffer); })) {
          fill_silence(buffer);
          self->fail("the playback callback failed");
        }
      }
      if (self->format_ == SampleFormat::u16) flip_top_bits(buffer.bytes);
      if (pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      requested -= n;
    }
  }

  static void on_read(pa_stream* s, size_t, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    for (;;) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      if (data) {
        // The server may cut a fragment mid-frame; whole frames go out, the rest waits.
        auto* bytes = static_cast<const std::byte*>(data);
        self->pending_.insert(self->pending_.end(), bytes, bytes + n);
      }
      pa_stream_drop(s);
      std::size_t whole = self->pending_.size() - self->pending_.size() % self->frame_bytes_;
      if (whole == 0) continue;
      std::span<std::byte> frames(self->pending_.data(), whole);
      if (self->format_ == SampleFormat::u16) flip_top_bits(frames);
      if (!self->failed_ && self->input_data_) {
        InputBuffer buffer{self->format_, frames};
        if (!call_guarded([&] { self->input_data_(buffer); })) {
          self->fail("the capture callback failed");
        }
      }
      self->pending_.erase(self->pending_.begin(), self->pending_.begin() + whole);
    }
  }

  std::shared_ptr<Connection> connection_;
  SampleFormat format_;
  InputCallback input_data_;
  OutputCallback output_data_;
  ErrorCallback error_;
  std::size_t frame_bytes_ = 0;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;    // loop thread only after construction
  bool failed_ = false;   // under the loop lock
  bool playing_ = false;  // under the loop lock
  std::vector<std::byte> pending_;
};

struct DeviceInfo {
  std::string name;
  std::string description;
  pa_sample_spec layout{};
};

class PulseDevice final : public DeviceBackend {
 public:
  PulseDevice(std::shared_ptr<Connection> connection, bool input, const DeviceInfo& info)
      : DeviceBackend(info.name, info.description.empty()
                                     ? std::nullopt
                                     : std::optional<std::string>(info.description)),
        connection_(std::move(connection)),
        input_(input),
        layout_(info.layout) {}

  StreamConfig default_config(bool input) const override {
    check_direction(input);
    if (!pa_sample_spec_valid(&layout_)) throw Error("the device reports no valid sample format");
    return StreamConfig{layout_.channels, layout_.rate, from_pulse(layout_.format), std::nullopt};
  }

  // The server takes any buffer size and adapts its own; there's no range to report.
  std::optional<BufferSizeRange> buffer_size_range(bool) const override { return std::nullopt; }

  std::unique_ptr<StreamBackend> open_input(const StreamConfig& config, InputCallback data,
                                            ErrorCallback error) const override {
    check_direction(true);
    return std::make_unique<PulseStream>(connection_, id, true, config, std::move(data), nullptr,
                                         std::move(error));
  }
  std::unique_ptr<StreamBackend> open_output(const StreamConfig& config, OutputCallback data,
                                             ErrorCallback error) const override {
    check_direction(false);
    return std::make_unique<PulseStream>(connection_, id, false, config, nullptr, std::move(data),
                                         std::move(error));
  }

 private:
  void check_direction(bool input) const {
    if (input != input_) {
      throw Error(input ? "the device doesn't capture" : "the device doesn't play");
    }
  }

  std::shared_ptr<Connection> connection_;
  bool input_;
  pa_sample_spec layout_;
};

struct InfoList {
  std::vector<DeviceInfo> items;
};

template <class Info>
void collect(pa_context*, const Info* info, int eol, void* out) {
  if (eol || !info) return;
  DeviceInfo d;
  d.name = info->name ? info->name : "";
  d.description = info->description ? info->description : "";
  d.layout = info->sample_spec;
  if (!d.name.empty()) static_cast<InfoList*>(out)->items.push_back(std::move(d));
}

class PulseHost final : public HostBackend {
 public:
  explicit PulseHost(const HostOptions& options)
      : connection_(std::make_shared<Connection>(options.pulse_server)) {}

  HostId id() const override { return HostId::pulseaudio; }

  std::optional<Device> default_device(bool input) const override {
    LoopLock lock(connection_->loop());
    connection_->check_ready();
    std::string name;
    std::pair<bool, std::string*> args{input, &name};
    connection_->wait(pa_context_get_server_info(
        connection_->context(),
        [](pa_context*, const pa_server_info* info, void* out) {
          auto* args = static_cast<std::pair<bool, std::string*>*>(out);
          const char* n = nullptr;
          if (info) n = args->first ? info->default_source_name : info->default_sink_name;
          if (n) *args->second = n;
        },
        &args));
    if (name.empty()) return std::nullopt;
    InfoList list;
    pa_operation* op =
        input ? pa_context_get_source_info_by_name(connection_->context(), name.c_str(),
                                                   &collect<pa_source_info>, &list)
              : pa_context_get_sink_info_by_name(connection_->context(), name.c_str(),
                                                 &collect<pa_sink_info>, &list);
    connection_->wait(op);
    if (list.items.empty()) return std::nullopt;
    return Device(std::make_shared<PulseDevice>(connection_, input, list.items.front()));
  }

  std::vector<Device> devices(bool input) const override {
    LoopLock lock(connection_->loop());
    connection_->check_ready();
    InfoList list;
    pa_operation* op = input ? pa_context_get_source_info_list(connection_->context(),
                                                               &collect<pa_source_info>, &list)
                             : pa_context_get_sink_info_list(connection_->context(),
                                                             &collect<pa_sink_info>, &list);
    connection_->wait(op);
    std::vector<Device> out;
    for (const auto& info : list.items) {
      out.emplace_back(std::make_shared<PulseDevice>(connection_, input, info));
    }
    return out;
  }

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace

std::shared_ptr<HostBackend> make_pulse_host(const HostOptions& options) {
  return std::make_shared<PulseHost>(options);
}

}  // namespace audio::detail
