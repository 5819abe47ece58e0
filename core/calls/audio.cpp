#include "core/calls/audio.h"

#include <opus.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace corvane::calls::audio {
namespace detail {

// The state is a block of libopus's own layout in memory from malloc.
void CodecStateFree::operator()(CodecState* state) const noexcept { std::free(state); }

}  // namespace detail

namespace {

std::string_view opus_error_name(int code) {
  switch (code) {
    case OPUS_OK:
      return "Ok";
    case OPUS_BAD_ARG:
      return "BadArg";
    case OPUS_BUFFER_TOO_SMALL:
      return "BufferTooSmall";
    case OPUS_INTERNAL_ERROR:
      return "Internal";
    case OPUS_INVALID_PACKET:
      return "InvalidPacket";
    case OPUS_UNIMPLEMENTED:
      return "Unimplemented";
    case OPUS_INVALID_STATE:
      return "InvalidState";
    case OPUS_ALLOC_FAIL:
      return "AllocFail";
    default:
      return "Unknown";
  }
}

Error opus_error(std::string_view what, int code) {
  return Error::literal(std::string(opus_error_name(code))).context(std::string(what));
}

// A block of `size` bytes for a codec state, or the libopus code of the failure: Internal when
// the size is unknown, AllocFail when the memory can't be had.
detail::CodecStatePtr allocate(int size, int& code) {
  if (size <= 0) {
    code = OPUS_INTERNAL_ERROR;
    return nullptr;
  }
  detail::CodecStatePtr state(
      static_cast<detail::CodecState*>(std::malloc(static_cast<std::size_t>(size))));
  if (!state) code = OPUS_ALLOC_FAIL;
  return state;
}

OpusEncoder* opus_of(Encoder& encoder) {
  if (!encoder.state) defect("an Opus encoder without a state");
  return reinterpret_cast<OpusEncoder*>(encoder.state.get());
}
OpusDecoder* opus_of(Decoder& decoder) {
  if (!decoder.state) defect("an Opus decoder without a state");
  return reinterpret_cast<OpusDecoder*>(decoder.state.get());
}

}  // namespace

Encoder encoder_new() {
  Encoder encoder;
  int code = OPUS_OK;
  encoder.state = allocate(opus_encoder_get_size(encoder.channels), code);
  if (!encoder.state) throw opus_error("opus encoder", code);
  code = opus_encoder_init(opus_of(encoder), sample_rate, encoder.channels, OPUS_APPLICATION_VOIP);
  if (code != OPUS_OK) throw opus_error("opus encoder", code);
  // Each setting in turn; the first refused one ends it (and `encoder` frees the state).
  if ((code = opus_encoder_ctl(opus_of(encoder), OPUS_SET_BITRATE(32'000))) != OPUS_OK ||
      (code = opus_encoder_ctl(opus_of(encoder), OPUS_SET_INBAND_FEC(1))) != OPUS_OK ||
      (code = opus_encoder_ctl(opus_of(encoder), OPUS_SET_PACKET_LOSS_PERC(10))) != OPUS_OK)
    throw opus_error("opus", code);
  return encoder;
}

Decoder decoder_new() {
  Decoder decoder;
  int code = OPUS_OK;
  decoder.state = allocate(opus_decoder_get_size(decoder.channels), code);
  if (!decoder.state) throw opus_error("opus decoder", code);
  code = opus_decoder_init(opus_of(decoder), sample_rate, decoder.channels);
  if (code != OPUS_OK) throw opus_error("opus decoder", code);
  return decoder;
}

Bytes encode(Encoder& encoder, std::span<const float, frame_samples> frame) {
  Bytes packet(max_packet_size);
  const int n = opus_encode_float(opus_of(encoder), frame.data(),
                                  static_cast<int>(frame_samples) / encoder.channels, packet.data(),
                                  static_cast<opus_int32>(max_packet_size));
  if (n < 0) throw opus_error("opus encode", n);
  packet.resize(static_cast<std::size_t>(n));
  return packet;
}

void decode(Decoder& decoder, std::optional<std::span<const std::uint8_t>> packet,
            std::span<float, frame_samples> out) {
  // No data asks libopus to conceal one lost frame.
  const std::uint8_t* data = nullptr;
  opus_int32 size = 0;
  if (packet && !packet->empty()) {
    if (packet->size() > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max()))
      throw opus_error("opus decode", OPUS_BAD_ARG);
    data = packet->data();
    size = static_cast<opus_int32>(packet->size());
  }
  std::array<float, frame_samples> scratch{};
  const int n = opus_decode_float(opus_of(decoder), data, size, scratch.data(),
                                  static_cast<int>(frame_samples) / decoder.channels, 0);
  if (n < 0) throw opus_error("opus decode", n);
  std::fill(out.begin(), out.end(), 0.0f);
  std::copy_n(scratch.begin(), std::min<std::size_t>(static_cast<std::size_t>(n), frame_samples),
              out.begin());
}

namespace {

// The candidate one wrap below, at and above the highest number's wrap that is nearest to it;
// of two at the same distance the lower one.
std::uint64_t widen(const JitterQueue& queue, std::uint16_t sequence) {
  constexpr std::uint64_t wrap = 65'536;
  if (!queue.highest) return sequence + wrap;
  const std::uint64_t h = *queue.highest;
  const std::uint64_t base = h & ~(wrap - 1);
  // h is at least 65,536 (the first number is), so the lower candidate doesn't underflow.
  const std::uint64_t candidates[] = {base + sequence - wrap, base + sequence,
                                      base + sequence + wrap};
  std::uint64_t best = candidates[0];
  std::uint64_t best_distance = h - best;  // the lower candidate is always below h
  for (std::uint64_t c : {candidates[1], candidates[2]}) {
    const std::uint64_t distance = c > h ? c - h : h - c;
    if (distance < best_distance) {
      best = c;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace

void jitter_push(JitterQueue& queue, std::uint16_t sequence, Bytes packet) {
  const std::uint64_t n = widen(queue, sequence);
  if (!queue.highest || n > *queue.highest) queue.highest = n;
  if (queue.next_expected && n < *queue.next_expected) return;  // late
  queue.packets.insert_or_assign(n, std::move(packet));
  while (queue.packets.size() > max_held(queue.depth)) {
    const auto oldest = queue.packets.begin();
    queue.next_expected = oldest->first + 1;
    queue.packets.erase(oldest);
  }
}

Popped jitter_pop(JitterQueue& queue) {
  if (!queue.started) {
    if (queue.packets.size() < queue.depth) return {};
    queue.started = true;
    queue.next_expected = queue.packets.begin()->first;
  }
  if (!queue.next_expected) return {};
  if (queue.packets.size() > excess_level(queue.depth)) {
    if (++queue.excess_pops >= skip_after_pops) {
      queue.excess_pops = 0;
      // Skip what is due now, received or not: the next one plays in its tick.
      queue.packets.erase(*queue.next_expected);
      ++*queue.next_expected;
    }
  } else {
    queue.excess_pops = 0;
  }
  const std::uint64_t e = *queue.next_expected;
  if (auto it = queue.packets.find(e); it != queue.packets.end()) {
    Popped popped{Popped::Kind::packet, std::move(it->second)};
    queue.packets.erase(it);
    queue.next_expected = e + 1;
    return popped;
  }
  if (!queue.packets.empty() && queue.packets.begin()->first > e) {
    queue.next_expected = e + 1;
    return {Popped::Kind::missing, {}};
  }
  queue.started = false;
  return {};
}

}  // namespace corvane::calls::audio
