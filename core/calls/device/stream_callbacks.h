// The device stream callbacks: the one place where a device's rate, channel count and sample
// format meet the program's 48 kHz mono float audio.
//
// A capture callback mixes each interleaved frame down to mono (the mean of its channels),
// resamples to 48 kHz and appends the result to its FIFO. A playback callback drains its FIFO
// in 480-sample blocks, resamples them to the device rate onto its pending queue and writes each
// pending sample to every channel of an output frame, zeros once the queue is dry.
//
// Resampling is linear interpolation between neighbouring samples with a fractional position
// carried from one buffer to the next, so buffer boundaries leave no seams. A device at exactly
// 48 kHz is passed through untouched.
//
// Values that would make no sense are harmless: a channel count or a device rate of 0, a step
// that is not a positive number, or a buffer in a format other than i16, i32, u16 and f32 give
// nothing on capture and silence on playback.
//
// Threads: each callback state belongs to its stream and is used on the device layer's thread
// only; the FIFO it shares is locked inside `SampleFifo`. A capture callback resamples before
// taking the FIFO's lock, a playback callback while holding it. The callbacks never throw
// except for a failed allocation (which the device layer reports as a stream error).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "audio/device.h"
#include "core/calls/device/fifo.h"

namespace corvane::calls::device {

// step is device rate / 48,000 for capture and 48,000 / device rate for playback.
struct Resampler {
  double step = 1.0;
  double position = 0.0;
  float last = 0.0f;
};

// Resamples `in` onto the end of `out`: for each input v, while position < 1, emits
// last + position × (v − last) and adds step to position; then position −= 1 and last = v. A
// step of exactly 1.0 appends `in` unchanged. Capture appends to a vector (it goes to the FIFO
// as one span); playback to the pending deque.
void capture_resample(Resampler& r, std::span<const float> in, std::vector<float>& out);
void playback_resample(Resampler& r, std::span<const float> in, std::deque<float>& out);

// One device sample as a float sample of nominal range [-1, 1].
float sample_from_i16(std::int16_t v);   // × 2^-15
float sample_from_i32(std::int32_t v);   // × 2^-31
float sample_from_u16(std::uint16_t v);  // (v − 32,768) × 2^-15

// One float sample as a device sample.
std::int16_t sample_to_i16(float s);   // s × 32,768 clamped to [−32,768, 32,767]; NaN gives 0
std::int32_t sample_to_i32(float s);   // s × 2^31 with saturation; NaN gives 0
std::uint16_t sample_to_u16(float s);  // the i16 value with its top bit flipped: 0.0 is 32,768

struct CaptureCallbackState {
  std::shared_ptr<SampleFifo> fifo;
  std::uint16_t channels;
  Resampler resampler;
};

struct PlaybackCallbackState {
  std::deque<float> pending;  // device-rate samples resampled but not yet played
  std::shared_ptr<SampleFifo> fifo;
  std::uint16_t channels;
  Resampler resampler;
  std::uint32_t device_rate;
};

// One buffer of interleaved device samples: mixed to mono, resampled, appended to the FIFO
// (`SampleFifo::push_captured`). Trailing samples that don't fill a whole frame are ignored.
void capture_callback(CaptureCallbackState& state, const ::audio::InputBuffer& buffer);

// Fills one output buffer completely: one pending sample per frame, on every channel.
void playback_callback(PlaybackCallbackState& state, const ::audio::OutputBuffer& buffer);

// The callbacks `open_stream` hands to the device layer, each owning a fresh state (resampler
// at position 0) for a stream of `channels` channels at `device_rate` Hz.
::audio::InputCallback make_capture_callback(std::shared_ptr<SampleFifo> fifo,
                                             std::uint16_t channels, std::uint32_t device_rate);
::audio::OutputCallback make_playback_callback(std::shared_ptr<SampleFifo> fifo,
                                               std::uint16_t channels, std::uint32_t device_rate);

// Writes "microphone: {text}" (input) or "speakers: {text}" and a newline to standard error;
// the stream stays open.
::audio::ErrorCallback stream_error_callback(bool input);

}  // namespace corvane::calls::device
