// One device of the measured call, in a process of its own: the real audio path on the bench's
// PulseAudio server and a call engine on loopback, driven by the bench over two pipes
// (lines.h).
//
// Device `a` speaks into its sink "a_voice" (its microphone is that sink's monitor) and hears
// through "a_speakers"; `b` likewise with "b_voice" and "b_speakers". `b` adds `a` as a peer
// at once and waits for the offer; `a` makes the offer when the bench says "call". Both share
// the call's base key of epoch 1; `a` sends as sender 1, `b` as sender 2.
//
// While the call runs, a monitor thread relays the engine's events and looks at the two FIFOs
// every 11 to 12 ms (a period that doesn't lock onto the 10 ms device buffers or the 20 ms tick)
// and at the round-trip time the engine publishes. "measure" starts its averages afresh,
// "report" gives them: the time-averaged level of each FIFO, which by Little's law is the mean
// time a sample waits in it, and its worst; the round-trip times seen; the packets the
// outgoing filter let through and dropped, and when packets carrying a click left; the
// monitor's own CPU time.
#pragma once

#include <cstdint>
#include <string>

#include "core/calls/engine/messages.h"

namespace bench::call_latency {

// "a_voice", "b_voice": what the device's person says; its microphone is the monitor.
std::string voice_sink(char name);
// "a_speakers", "b_speakers".
std::string speakers_sink(char name);
// The sink's description, which names the device in the device list: "A Voice", ...
// ("{x}_{word}" as "{X} {Word}").
std::string description_of(const std::string& sink);

corvane::calls::engine::PeerKey peer_key(char name);

// The peer process's main: `loss_percent` of the outgoing RTP packets are dropped at random.
// Gives the process's exit status.
int run_peer(char name, double loss_percent);

}  // namespace bench::call_latency
