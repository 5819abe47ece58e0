#include "core/calls/device/echo.h"

namespace corvane::calls::device {

namespace {

constexpr std::size_t block_samples = ::audio::echo_block_samples;
static_assert(audio::frame_samples == 2 * block_samples);

// The module's capture processing takes 48 kHz mono, the format every canceller is made for;
// anything else would be handed back unprocessed.
bool processes_format(const EchoCanceller& canceller) {
  return canceller.sample_rate() == audio::sample_rate && canceller.channels() == 1;
}

}  // namespace

void echo_cancel_capture(EchoCanceller& canceller, std::span<float, audio::frame_samples> frame) {
  if (!processes_format(canceller)) return;
  // A refused block is left unchanged by the canceller itself, so there is nothing to undo.
  (void)canceller.process_capture(frame.first<block_samples>());
  (void)canceller.process_capture(frame.last<block_samples>());
}

void echo_feed_render(EchoCanceller& canceller,
                      std::span<const float, audio::frame_samples> frame) {
  // The module's own output for the render side is not used; a refused block only means less
  // reference for the filter.
  (void)canceller.process_render(frame.first<block_samples>());
  (void)canceller.process_render(frame.last<block_samples>());
}

}  // namespace corvane::calls::device
