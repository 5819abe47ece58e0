#include "core/calls/engine/loop.h"

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/calls/device/call_audio_state.h"
#include "core/calls/engine/state.h"
#include "core/diag.h"
#include "crypto/random.h"

namespace corvane::calls::engine {

std::size_t SeededKeyHash::operator()(const PeerKey& key) const noexcept {
  char bytes[sizeof seed + sizeof(PeerKey)];
  std::memcpy(bytes, &seed, sizeof seed);
  std::memcpy(bytes + sizeof seed, key.data(), key.size());
  return std::hash<std::string_view>{}(std::string_view(bytes, sizeof bytes));
}

namespace {

std::uint64_t random_u64() {
  std::uint8_t b[8];
  crypto::random_fill(b);
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = v << 8 | x;
  return v;
}

}  // namespace

Engine::Engine(EngineConfig& config, std::shared_ptr<Channel<EngineEvent>> events_,
               audio::Encoder encoder_)
    : capture(std::move(config.capture)),
      playback(std::move(config.playback)),
      context(std::make_unique<::rtc::Context>()),
      events(std::move(events_)),
      peers(8, SeededKeyHash{random_u64()}),
      own_key(config.own_key),
      relay_only(config.relay_only),
      ice_servers(config.ice_servers),
      local_addresses(config.local_addresses),
      key_ring(std::make_shared<SharedKeyRing>(std::move(config.key_ring))),
      encoder(std::move(encoder_)),
      now(config.clock ? std::move(config.clock) : Now([] { return Clock::now(); })),
      outgoing_rtp_filter(std::move(config.outgoing_rtp_filter)) {}

Engine::~Engine() {
  // Connections go before the context they run on.
  peers.clear();
}

void Engine::send(EventKind kind, const PeerKey& key, std::string json) {
  events->send(EngineEvent{kind, key, std::move(json)});
}

PeerSetup Engine::peer_setup() const {
  return PeerSetup{context.get(), ice_servers, relay_only, local_addresses,
                   key_ring,      events,      now,        outgoing_rtp_filter};
}

bool Engine::remove_peer(const PeerKey& key) {
  auto node = peers.extract(key);
  if (node.empty()) return false;
  // Waits until the transport has let go (TURN allocations given back).
  node.mapped()->connection->close();
  return true;
}

void debug_peer(const PeerKey& key, std::string_view text) {
  if (debug_enabled()) debug_line(short_key(key) + " " + std::string(text));
}

Clock::time_point next_deadline(Clock::time_point due, Clock::time_point now) {
  if (now - due < catch_up_limit) return due + tick_period;
  const auto missed = (now - due) / tick_period;
  return due + (missed + 1) * tick_period;
}

namespace {

enum class Next { command, tick };

// One wait for whichever is ready first of a command (or the queue's close) and the tick due
// at `deadline`; a coin decides when both are.
Next select_next(CommandQueue& queue, Clock::time_point deadline, std::mt19937& coin) {
  for (;;) {
    bool command_ready;
    {
      std::unique_lock lock(queue.mutex);
      queue.wake.wait_until(lock, deadline, [&] { return queue.pending || queue.closed; });
      command_ready = queue.pending || queue.closed;
    }
    const bool tick_ready = Clock::now() >= deadline;
    if (command_ready && tick_ready) return (coin() & 1) ? Next::command : Next::tick;
    if (command_ready) return Next::command;
    if (tick_ready) return Next::tick;
  }
}

void shut_down(Engine& engine) {
  while (!engine.peers.empty()) engine.remove_peer(engine.peers.begin()->first);
  device::clear_speaking();
  if (engine.playback) {
    engine.playback->stop();
    // The audio thread closes the devices within about 100 ms of the stop. An engine that has
    // ended has let go of its sound too, which is what the end of the process waits for.
    const auto until = std::chrono::steady_clock::now() + audio_stop_patience;
    while (!engine.playback->stopped() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void engine_loop(EngineConfig config, CommandQueue& queue,
                 std::shared_ptr<Channel<EngineEvent>> events) {
  // Before anything else is started, so that a failure leaves nothing behind.
  audio::Encoder encoder = audio::encoder_new();
  Engine engine(config, std::move(events), std::move(encoder));

  std::mt19937 coin(static_cast<std::mt19937::result_type>(random_u64()));
  Clock::time_point deadline = Clock::now() + tick_period;
  for (;;) {
    if (select_next(queue, deadline, coin) == Next::command) {
      std::optional<EngineCommand> command = queue.take();
      if (command) {
        handle_command(engine, *command);
        continue;
      }
      bool closed;
      {
        std::lock_guard lock(queue.mutex);
        closed = queue.closed;
      }
      // Every command sent before the handle went has been handled.
      if (closed) break;
      continue;
    }
    audio_tick(engine);
    deadline = next_deadline(deadline, Clock::now());
  }
  shut_down(engine);
}

}  // namespace

void thread_main(EngineConfig config, std::shared_ptr<CommandQueue> commands,
                 std::shared_ptr<Channel<EngineEvent>> events) {
  pthread_setname_np(pthread_self(), "corvane-call");
  try {
    engine_loop(std::move(config), *commands, std::move(events));
  } catch (const std::exception& e) {
    diag::log(std::string("call engine: ") + e.what());
  } catch (...) {
    diag::log("call engine: an unknown failure");
  }
  commands->end();
}

}  // namespace corvane::calls::engine
