// The body of the thread "corvane-call": the engine's set-up, its main loop over commands and
// 20 ms ticks, and its shutdown.
//
// The loop waits on the command queue's condition variable until the next tick's deadline.
// Deadlines are absolute, 20 ms apart on the steady clock, so a late round doesn't shift the
// ones after it; a round more than a whole tick late skips to the next deadline still ahead
// instead of running the missed ticks in a burst. When a command and a tick are both ready,
// a coin decides anew every round which goes first, so neither can starve the other.
//
// Threads: runs on the engine's own thread; shares the queue with the handle (engine.h).
#pragma once

#include <chrono>
#include <memory>

#include "core/calls/engine/engine.h"

namespace corvane::calls::engine {

// Names the thread, runs the engine and logs "call engine: {}" when it ends with an error
// (the encoder couldn't be made); the queue then swallows every later command.
void thread_main(EngineConfig config, std::shared_ptr<CommandQueue> commands,
                 std::shared_ptr<Channel<EngineEvent>> events);

// The deadline after the tick that was due at `due`, when the tick is over at `now`. The tick
// is the call's clock and the sound devices keep their own: a tick that ran late is followed by
// the ones it missed at once, so that 20 ms of sound still goes each way per 20 ms of time and
// the queues between the two clocks don't fill. A tick more than `catch_up_limit` late (the
// process stood still) skips to the first deadline of its grid still ahead of `now`: the
// queues give that much back by their own rules instead of the call sending it in one burst.
inline constexpr std::chrono::milliseconds catch_up_limit{100};
std::chrono::steady_clock::time_point next_deadline(std::chrono::steady_clock::time_point due,
                                                    std::chrono::steady_clock::time_point now);

}  // namespace corvane::calls::engine
