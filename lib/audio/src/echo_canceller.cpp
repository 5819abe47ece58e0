#include "audio/echo_canceller.h"

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <array>
#include <string>

#include "audio/error.h"

namespace audio {

struct EchoCanceller::Impl {
  std::unique_ptr<webrtc::AudioProcessing> module;
  webrtc::StreamConfig stream{echo_sample_rate, echo_channels};
  std::array<float, echo_block_samples> scratch{};
};

namespace {

void check(int code, const char* what) {
  if (code != webrtc::AudioProcessing::kNoError)
    throw Error(std::string("echo canceller: ") + what + " failed (" + std::to_string(code) + ")");
}

}  // namespace

EchoCanceller::EchoCanceller(bool cancel) : impl_(std::make_unique<Impl>()) {
  // The delay between a block given to the render side and its echo in the capture comes from
  // the playback and capture FIFOs and the devices' buffers; it is unknown and grows during a
  // call. The delay-agnostic mode tracks it from the signals, and the extended filter covers
  // echo paths longer than the short default one.
  webrtc::Config config;
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  impl_->module.reset(webrtc::AudioProcessing::Create(config));
  if (!impl_->module) throw Error("echo canceller: the module can't be made");

  const webrtc::ProcessingConfig formats = {
      {impl_->stream, impl_->stream, impl_->stream, impl_->stream}};
  check(impl_->module->Initialize(formats), "initialisation");
  auto* aec = impl_->module->echo_cancellation();
  check(aec->enable_drift_compensation(false), "drift compensation");
  check(aec->Enable(cancel), "echo cancellation");
}

EchoCanceller::~EchoCanceller() = default;

bool EchoCanceller::process_render(std::span<const float, echo_block_samples> block) {
  const float* channels[] = {block.data()};
  float* out[] = {impl_->scratch.data()};
  return impl_->module->ProcessReverseStream(channels, impl_->stream, impl_->stream, out) ==
         webrtc::AudioProcessing::kNoError;
}

bool EchoCanceller::process_capture(std::span<float, echo_block_samples> block) {
  // The module wants a delay before every capture block while echo cancellation is on; in
  // delay-agnostic mode it only seeds the module's own estimate, and nothing better is known.
  impl_->module->set_stream_delay_ms(0);
  const float* in[] = {block.data()};
  float* out[] = {impl_->scratch.data()};
  if (impl_->module->ProcessStream(in, impl_->stream, impl_->stream, out) !=
      webrtc::AudioProcessing::kNoError)
    return false;
  std::copy(impl_->scratch.begin(), impl_->scratch.end(), block.begin());
  return true;
}

}  // namespace audio
