// Echo cancellation on a call's audio path: feeding the call's `EchoCanceller` with what goes
// to the speakers and running every captured frame through it.
//
// Both sides work on 20 ms frames of 960 samples at 48 kHz mono and hand them to the canceller
// as two 10 ms blocks, samples 0-479 first, then 480-959. The canceller is the platform's
// (`audio::EchoCanceller`, made for 48 kHz mono capture and render with the module's default
// echo cancellation); its adaptive state is its own.
//
// No lock here: the call's canceller is shared by the capture and the playback end behind
// their mutex, which the caller holds around each call below.
#pragma once

#include <span>

#include "audio/echo_canceller.h"
#include "core/calls/audio.h"

namespace corvane::calls::device {

using EchoCanceller = ::audio::EchoCanceller;

// Replaces `frame` by the canceller's output, block by block. A block the module does not
// process (a stream format it doesn't take, a refusal) stays as it was.
void echo_cancel_capture(EchoCanceller& canceller, std::span<float, audio::frame_samples> frame);

// Gives the mix of one tick to the canceller as the far-end signal; the frame is not changed.
void echo_feed_render(EchoCanceller& canceller, std::span<const float, audio::frame_samples> frame);

}  // namespace corvane::calls::device
