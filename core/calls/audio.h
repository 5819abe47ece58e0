// Call audio on the wire: the Opus codec of a call and the jitter queue of each remote device.
//
// A call sends one Opus packet (at most 400 bytes) per 20 ms frame of 48 kHz mono audio, a
// frame being 960 float samples with a nominal range of -1 to 1. The call engine owns the one
// encoder and all decoders and uses them on its own thread only; libopus stays inside
// audio.cpp.
//
// A `JitterQueue` turns the network's arrival order into one packet per 20 ms tick. The peer's
// receive task pushes every decrypted packet, the engine tick pops once per tick; both hold the
// queue's `mutex` for exactly one push or pop (`jitter_push` and `jitter_pop` do not take it).
//
// A queue that was stalled (the receiving process not run for a while, a burst after a network
// hiccup) gets every held-back packet at once and would play them all one per tick, keeping
// that delay to the end of the call. So a pop gives it back: when more than `depth` + 1 packets
// have been held before each of 50 pops in a row (a second of playing), the packet due next is
// skipped, 20 ms at most per second, until the queue stands near its depth again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "core/error.h"

namespace corvane::calls::audio {

inline constexpr int sample_rate = 48'000;
inline constexpr std::size_t frame_samples = 960;  // 20 ms
inline constexpr std::size_t max_packet_size = 400;

namespace detail {
// A libopus encoder or decoder state, in memory of its own.
struct CodecState;
struct CodecStateFree {
  void operator()(CodecState* state) const noexcept;
};
using CodecStatePtr = std::unique_ptr<CodecState, CodecStateFree>;
}  // namespace detail

// Made by `encoder_new` and `decoder_new` only; using one without a state is a defect.
// 48 kHz, one channel, VOIP, 32 kbit/s, in-band FEC on, 10 % expected loss.
struct Encoder {
  detail::CodecStatePtr state;
  int channels = 1;
};

// 48 kHz, one channel, nothing else set.
struct Decoder {
  detail::CodecStatePtr state;
  int channels = 1;
};

// Fails with "opus encoder: {}" when the state can't be made, "opus: {}" when a setting is
// refused, `{}` being the name of libopus's code ("BadArg", "InvalidPacket", ...).
Encoder encoder_new();

// Fails with "opus decoder: {}".
Decoder decoder_new();

// One frame as one packet. Fails with "opus encode: {}" ("BufferTooSmall" when the packet
// would not fit in 400 bytes).
Bytes encode(Encoder& encoder, std::span<const float, frame_samples> frame);

// Fills all of `out` with one frame: the packet's samples followed by zeros when it holds less
// than 20 ms, or a concealed frame when there is no packet or an empty one (libopus's loss
// concealment; its in-band FEC data is never asked for). Fails with "opus decode: {}", e.g.
// "InvalidPacket" for a corrupt packet or "BufferTooSmall" for one longer than 20 ms, leaving
// `out` as it was.
void decode(Decoder& decoder, std::optional<std::span<const std::uint8_t>> packet,
            std::span<float, frame_samples> out);

// Extended sequence numbers: the 16-bit RTP number widened to 64 bits so that it keeps
// increasing across the wrap. The first packet's is its number plus 65,536, so that a later
// packet from just before it still has a number.
struct JitterQueue {
  std::optional<std::uint64_t> next_expected;  // what the next pop delivers
  std::optional<std::uint64_t> highest;        // the highest number accepted
  std::map<std::uint64_t, Bytes> packets;
  std::uint64_t depth = 3;  // packets held before playing starts
  bool started = false;
  std::uint64_t excess_pops = 0;  // pops in a row that found more than depth + 1 held
  // For the callers: held around each `jitter_push` and `jitter_pop`.
  std::mutex mutex;
};

// After a push the queue holds at most this many packets (440 ms); older ones are dropped.
inline constexpr std::uint64_t max_held(std::uint64_t depth) { return 4 * depth + 10; }

// Stores `packet` under the widened `sequence`, unless it is older than what the queue plays
// next (then it is dropped); a packet already stored under that number is replaced. Trims the
// oldest packets beyond `max_held`, moving next_expected past them.
void jitter_push(JitterQueue& queue, std::uint16_t sequence, Bytes packet);

struct Popped {
  enum class Kind {
    packet,   // decode `packet`
    missing,  // the expected packet didn't come but later ones did: conceal one frame
    nothing,  // buffering or run dry: nothing from this device this tick
  };
  Kind kind = Kind::nothing;
  Bytes packet;
};

// How many pops in a row must find the queue over `excess_level` before one frame is skipped.
inline constexpr std::uint64_t skip_after_pops = 50;
inline constexpr std::uint64_t excess_level(std::uint64_t depth) { return depth + 1; }

Popped jitter_pop(JitterQueue& queue);

}  // namespace corvane::calls::audio
