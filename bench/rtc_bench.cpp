// What one 20 ms frame of call audio costs on its way out and in, beside the 20 ms it lasts.
//
// The sender encodes a frame with Opus and seals it with SFrame once per tick, then for each
// connected device puts it into an RTP packet and protects it with SRTP. Each receiving device
// takes the SRTP off, reads the RTP header, opens the SFrame, passes the jitter queue and
// decodes. So one more remote peer costs one RTP packet and one SRTP protection on the way out
// and one whole receive path on the way in: `BM_OneMorePeer` reports that as a share of one
// core ("core_share", where 1 is a whole core), with the goal of at most 0.02.
//
// The frame is speech-like (a voiced tone with a changing pitch and a little noise), so Opus
// does the work a voice makes it do rather than coasting through silence.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <optional>
#include <random>
#include <vector>

#include "core/calls/audio.h"
#include "core/calls/keys.h"
#include "crypto/dtls.h"
#include "crypto/random.h"
#include "rtc/rtp.h"
#include "srtp_session.h"
#include "voice_frame.h"

namespace {

using namespace corvane::calls;
using rtc::detail::SrtpSession;

constexpr double frame_us = 20'000.0;
constexpr std::uint32_t sender_id = 7;
constexpr std::uint32_t receiver_id = 9;
constexpr std::uint64_t epoch = 3;

using bench::voice_frame;

// One direction of a call between two devices, keyed as a DTLS handshake would key it.
struct Link {
  Link() {
    const crypto::Secret call_key = crypto::random_secret(keys::base_key_size);
    sender_ring = keys::new_ring(sender_id, epoch, call_key);
    receiver_ring = keys::new_ring(receiver_id, epoch, call_key);
    const crypto::Bytes key = crypto::random_bytes(16);
    const crypto::Bytes salt = crypto::random_bytes(12);
    const auto profile = crypto::dtls::SrtpProfile::aead_aes_128_gcm;
    out.emplace(profile, key, salt, SrtpSession::Direction::outbound);
    in.emplace(profile, key, salt, SrtpSession::Direction::inbound);
    for (int i = 0; i < 50; ++i) frames.push_back(voice_frame(i));
  }

  rtc::Bytes send_packet(const rtc::Bytes& sealed) {
    header.sequence = static_cast<std::uint16_t>(header.sequence + 1);
    header.timestamp += audio::frame_samples;
    return out->protect_rtp(rtc::build_rtp(header, sealed));
  }

  void receive(const rtc::Bytes& wire, std::span<float, audio::frame_samples> pcm) {
    const std::optional<rtc::Bytes> clear = in->unprotect_rtp(wire);
    if (!clear) throw std::runtime_error("the packet didn't authenticate");
    const rtc::RtpPacket packet = rtc::parse_rtp(*clear);
    const auto opus = keys::decrypt(receiver_ring, sender_id, packet.payload, keys::Clock::now());
    audio::jitter_push(jitter, packet.header.sequence, opus);
    const audio::Popped popped = audio::jitter_pop(jitter);
    if (popped.kind == audio::Popped::Kind::packet)
      audio::decode(decoder, std::span<const std::uint8_t>(popped.packet), pcm);
    else
      audio::decode(decoder, std::nullopt, pcm);
  }

  audio::Encoder encoder = audio::encoder_new();
  audio::Decoder decoder = audio::decoder_new();
  keys::CallKeyRing sender_ring;
  keys::CallKeyRing receiver_ring;
  std::optional<SrtpSession> out;
  std::optional<SrtpSession> in;
  audio::JitterQueue jitter;
  rtc::RtpHeader header{false, 111, 0, 0, 0x1234'5678};
  std::vector<std::array<float, audio::frame_samples>> frames;
  std::size_t next = 0;
  const std::array<float, audio::frame_samples>& frame() { return frames[next++ % frames.size()]; }
};

void report_share(benchmark::State& state, std::chrono::steady_clock::duration spent) {
  const double per_frame_us =
      std::chrono::duration<double, std::micro>(spent).count() / double(state.iterations());
  state.counters["us_per_frame"] = per_frame_us;
  state.counters["core_share"] = per_frame_us / frame_us;
}

// The sender's whole tick for one device: encode, seal, packetise, protect.
void BM_SendFrame(benchmark::State& state) {
  Link link;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const rtc::Bytes opus = audio::encode(link.encoder, link.frame());
    const rtc::Bytes sealed = keys::encrypt(link.sender_ring, opus);
    benchmark::DoNotOptimize(link.send_packet(sealed));
  }
  report_share(state, std::chrono::steady_clock::now() - start);
}
BENCHMARK(BM_SendFrame);

// Packets as the sender's link would send them, made ahead. SRTP refuses replays, so once
// they are used up the link and its packets are made again, outside the measured time.
struct Stream {
  void refill() {
    link = std::make_unique<Link>();
    wire.clear();
    for (int i = 0; i < 4096; ++i)
      wire.push_back(link->send_packet(
          keys::encrypt(link->sender_ring, audio::encode(link->encoder, link->frame()))));
    n = 0;
  }
  const rtc::Bytes& next(benchmark::State& state) {
    if (n == wire.size()) {
      state.PauseTiming();
      refill();
      state.ResumeTiming();
    }
    return wire[n++];
  }
  std::unique_ptr<Link> link;
  std::vector<rtc::Bytes> wire;
  std::size_t n = 0;
};

// The receiver's path for one device's frame: unprotect, parse, open, queue, decode.
void BM_ReceiveFrame(benchmark::State& state) {
  Stream stream;
  stream.refill();
  std::array<float, audio::frame_samples> pcm{};
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    const rtc::Bytes& wire = stream.next(state);
    const auto start = std::chrono::steady_clock::now();
    stream.link->receive(wire, pcm);
    spent += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(pcm.data());
  }
  report_share(state, spent);
}
BENCHMARK(BM_ReceiveFrame);

// One more remote device: one more packet protected on the way out, one more receive path.
void BM_OneMorePeer(benchmark::State& state) {
  Stream stream;
  stream.refill();
  Link sender;
  const rtc::Bytes sealed =
      keys::encrypt(sender.sender_ring, audio::encode(sender.encoder, sender.frame()));
  std::array<float, audio::frame_samples> pcm{};
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    const rtc::Bytes& wire = stream.next(state);
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sender.send_packet(sealed));
    stream.link->receive(wire, pcm);
    spent += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(pcm.data());
  }
  report_share(state, spent);
}
BENCHMARK(BM_OneMorePeer);

}  // namespace

BENCHMARK_MAIN();
