/*
 * Converts between a device's interleaved samples and mono floats in both directions. Capture goes
 * through `mix_down` and `resample` and ends in the FIFO; playback has the FIFO refill `pending`
 * with the state's resampler, then `play` converts one pending sample per frame. A switch on the
 * buffer's format picks the template instance and its converter once per buffer. What must survive
 * between buffers, the resampler's position and last sample and the pending queue, lives in a
 * state object that the callback owns.
 */
#include "core/calls/device/stream_callbacks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace corvane::calls::device {

namespace {

constexpr double internal_rate = 48'000.0;

bool usable_step(double step) { return step > 0.0 && std::isfinite(step); }

float as_is(float s) { return s; }

template <class Out>
void resample(Resampler& r, std::span<const float> in, Out& out) {
  if (r.step == 1.0) {
    out.insert(out.end(), in.begin(), in.end());
    return;
  }
  // A zero or negative step would never leave the inner loop.
  if (!usable_step(r.step)) return;
  for (const float v : in) {
    // At step 0.5 a fresh resampler turns the inputs 1, 1 into 0, 0.5, 1, 1: two outputs per
    // input, running one input behind.
    while (r.position < 1.0) {
      out.push_back(r.last + static_cast<float>(r.position) * (v - r.last));
      r.position += r.step;
    }
    // With a step above 1 the position can still be 1 or more here, and the next input then gives
    // no output: step 2 emits for every second input.
    r.position -= 1.0;
    r.last = v;
  }
}

// `channels` must not be 0, since the frame count and the mean divide by it; `capture_callback`
// returns early in that case.
template <class T, class Convert>
void mix_down(std::span<const T> in, std::uint16_t channels, Convert convert,
              std::vector<float>& mono) {
  const std::size_t frames = in.size() / channels;
  mono.reserve(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += convert(in[f * channels + c]);
    mono.push_back(sum / static_cast<float>(channels));
  }
}

template <class T, class Convert>
void play(PlaybackCallbackState& state, std::span<T> out, Convert convert) {
  // For u16 this is 32,768 and not 0, so silence has to come from the converter.
  const T silence = convert(0.0f);
  if (state.channels == 0 || state.device_rate == 0 || !state.fifo) {
    std::fill(out.begin(), out.end(), silence);
    return;
  }
  const std::size_t channels = state.channels;
  const std::size_t frames = out.size() / channels;
  // Whole 480-sample blocks can bring more than this buffer needs, and the surplus waits in
  // `pending` for the next one. At 48 kHz, 512 frames from an empty `pending` take two blocks and
  // leave 448 samples.
  state.fifo->fill_pending(frames, state.device_rate, state.resampler, state.pending);
  for (std::size_t f = 0; f < frames; ++f) {
    float sample = 0.0f;
    if (!state.pending.empty()) {
      sample = state.pending.front();
      state.pending.pop_front();
    }
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(f * channels), channels, convert(sample));
  }
  // A partial frame at the end (the layer hands whole frames) stays silent.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(frames * channels), out.end(), silence);
}

}  // namespace

void capture_resample(Resampler& r, std::span<const float> in, std::vector<float>& out) {
  resample(r, in, out);
}

void playback_resample(Resampler& r, std::span<const float> in, std::deque<float>& out) {
  resample(r, in, out);
}

float sample_from_i16(std::int16_t v) { return static_cast<float>(v) * 0x1p-15f; }

// A float holds 24 significant bits, so large values are rounded: 2,147,483,647 becomes exactly
// 1.0.
float sample_from_i32(std::int32_t v) { return static_cast<float>(v) * 0x1p-31f; }

float sample_from_u16(std::uint16_t v) {
  return static_cast<float>(static_cast<int>(v) - 32'768) * 0x1p-15f;
}

std::int16_t sample_to_i16(float s) {
  // `std::clamp` passes NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(s)) return 0;
  // 1.0 scales to 32,768, one more than fits, and is clamped to 32,767; -1.0 fits exactly. The
  // cast drops the fraction.
  return static_cast<std::int16_t>(std::clamp(s * 32'768.0f, -32'768.0f, 32'767.0f));
}

std::int32_t sample_to_i32(float s) {
  if (std::isnan(s)) return 0;
  // Scaled in double because a float can't hold 2,147,483,647: the limit would round to 2^31,
  // which doesn't fit the result type.
  const double scaled = static_cast<double>(s) * 0x1p31;
  if (scaled >= 2'147'483'647.0) return 2'147'483'647;
  if (scaled <= -2'147'483'648.0) return -2'147'483'647 - 1;
  return static_cast<std::int32_t>(scaled);
}

std::uint16_t sample_to_u16(float s) {
  // -1.0 gives 0, 0.0 gives 32,768 and 1.0 gives 65,535.
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(sample_to_i16(s)) ^ 0x8000u);
}

void capture_callback(CaptureCallbackState& state, const ::audio::InputBuffer& buffer) {
  if (state.channels == 0 || !state.fifo) return;
  std::vector<float> mono;
  switch (buffer.format) {
    case ::audio::SampleFormat::f32:
      mix_down(buffer.samples<float>(), state.channels, as_is, mono);
      break;
    case ::audio::SampleFormat::i16:
      mix_down(buffer.samples<std::int16_t>(), state.channels, sample_from_i16, mono);
      break;
    case ::audio::SampleFormat::i32:
      mix_down(buffer.samples<std::int32_t>(), state.channels, sample_from_i32, mono);
      break;
    case ::audio::SampleFormat::u16:
      mix_down(buffer.samples<std::uint16_t>(), state.channels, sample_from_u16, mono);
      break;
    default:
      return;  // the layer opens no stream in another format
  }
  std::vector<float> resampled;
  capture_resample(state.resampler, mono, resampled);
  state.fifo->push_captured(resampled);
}

void playback_callback(PlaybackCallbackState& state, const ::audio::OutputBuffer& buffer) {
  switch (buffer.format) {
    case ::audio::SampleFormat::f32:
      play(state, buffer.samples<float>(), as_is);
      break;
    case ::audio::SampleFormat::i16:
      play(state, buffer.samples<std::int16_t>(), sample_to_i16);
      break;
    case ::audio::SampleFormat::i32:
      play(state, buffer.samples<std::int32_t>(), sample_to_i32);
      break;
    case ::audio::SampleFormat::u16:
      play(state, buffer.samples<std::uint16_t>(), sample_to_u16);
      break;
    default:
      // No stream is opened in another format; all-zero bytes are silence for the signed ones.
      if (!buffer.bytes.empty()) std::memset(buffer.bytes.data(), 0, buffer.bytes.size());
      break;
  }
}

::audio::InputCallback make_capture_callback(std::shared_ptr<SampleFifo> fifo,
                                             std::uint16_t channels, std::uint32_t device_rate) {
  // Held by a shared pointer so that copies of the callback carry on with one resampler position.
  auto state = std::make_shared<CaptureCallbackState>(CaptureCallbackState{
      std::move(fifo), channels, Resampler{static_cast<double>(device_rate) / internal_rate}});
  return [state](const ::audio::InputBuffer& buffer) { capture_callback(*state, buffer); };
}

::audio::OutputCallback make_playback_callback(std::shared_ptr<SampleFifo> fifo,
                                               std::uint16_t channels, std::uint32_t device_rate) {
  // A rate of 0 leaves a step of 0, which the resampler and the drain refuse.
  const double step = device_rate == 0 ? 0.0 : internal_rate / static_cast<double>(device_rate);
  auto state = std::make_shared<PlaybackCallbackState>(
      PlaybackCallbackState{{}, std::move(fifo), channels, Resampler{step}, device_rate});
  return [state](const ::audio::OutputBuffer& buffer) { playback_callback(*state, buffer); };
}

::audio::ErrorCallback stream_error_callback(bool input) {
  return [input](const std::string& text) {
    // One write, so a line from the other stream's thread can't land inside it.
    std::string line = input ? "microphone: " : "speakers: ";
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
}

}  // namespace corvane::calls::device
