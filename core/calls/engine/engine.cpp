#include "core/calls/engine/engine.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "core/calls/device/call_audio_state.h"
#include "core/calls/engine/loop.h"
#include "core/error.h"

namespace corvane::calls::engine {

void CommandQueue::send(EngineCommand command) {
  {
    std::lock_guard lock(mutex);
    if (closed || ended) return;
    // Queued and marked under one lock, so the engine never clears `pending` over a command
    // it hasn't seen.
    channel.send(std::move(command));
    pending = true;
  }
  wake.notify_one();
}

void CommandQueue::close() {
  {
    std::lock_guard lock(mutex);
    closed = true;
  }
  wake.notify_one();
}

std::optional<EngineCommand> CommandQueue::take() {
  std::lock_guard lock(mutex);
  std::optional<EngineCommand> command = channel.try_receive();
  if (!command) pending = false;
  return command;
}

void CommandQueue::end() {
  std::lock_guard lock(mutex);
  ended = true;
  pending = false;
  channel.drain();
}

EngineHandle& EngineHandle::operator=(EngineHandle&& other) noexcept {
  if (this != &other) {
    if (commands_) commands_->close();
    commands_ = std::move(other.commands_);
    events_ = std::move(other.events_);
  }
  return *this;
}

EngineHandle::~EngineHandle() {
  if (commands_) commands_->close();
}

void EngineHandle::send(EngineCommand command) {
  if (commands_) commands_->send(std::move(command));
}

std::vector<EngineEvent> EngineHandle::take_events() {
  if (!events_) return {};
  return events_->drain();
}

namespace {

// The engines of the process that haven't ended yet, for the one wait at its end.
struct LiveEngines {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
};

LiveEngines& live_engines() {
  // Never destroyed: an engine may still be ending while the process exits.
  static LiveEngines& live = *new LiveEngines;
  return live;
}

void engine_ended() {
  LiveEngines& live = live_engines();
  std::lock_guard lock(live.mutex);
  if (--live.running == 0) live.ended.notify_all();
}

}  // namespace

EngineHandle start(EngineConfig config) {
  auto commands = std::make_shared<CommandQueue>();
  auto events = std::make_shared<Channel<EngineEvent>>();
  device::reset_call_audio();
  {
    LiveEngines& live = live_engines();
    std::lock_guard lock(live.mutex);
    ++live.running;
  }
  try {
    std::thread thread([config = std::move(config), commands, events]() mutable {
      thread_main(std::move(config), commands, events);
      engine_ended();
    });
    // Nobody waits for the engine: it ends by itself once the handle is gone.
    thread.detach();
  } catch (const std::system_error& e) {
    engine_ended();
    throw Error::composed(fill("the call engine couldn't start: {}", {e.what()}));
  }
  return EngineHandle(std::move(commands), std::move(events));
}

std::size_t wait_for_engines(std::chrono::milliseconds limit) {
  LiveEngines& live = live_engines();
  std::unique_lock lock(live.mutex);
  live.ended.wait_for(lock, limit, [&] { return live.running == 0; });
  return live.running;
}

bool debug_enabled() {
  static const bool enabled = std::getenv("CORVANE_DEBUG_CALLS") != nullptr;
  return enabled;
}

void debug_line(const std::string& text) {
  if (!debug_enabled()) return;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // Short enough to read, and it still orders the lines of one call.
  const long long stamp = ms < 0 ? 0 : ms % 100'000;
  // One write per line, so that lines of the engine and of the handlers don't interleave.
  const std::string line = "[call engine " + std::to_string(stamp) + "] " + text + "\n";
  std::fputs(line.c_str(), stderr);
}

std::string short_key(const PeerKey& key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 3; ++i) {
    out += digits[key[i] >> 4];
    out += digits[key[i] & 0x0f];
  }
  return out;
}

float soft_clip(float x) {
  constexpr float knee = 0.8f;
  // 1 - 0.8 in single precision: the knee plus this is exactly 1.0f, so the curve's limit is
  // reachable and never passed.
  constexpr float width = 0.19999999f;
  const float magnitude = std::fabs(x);
  if (magnitude <= knee) return x;
  const float bent = knee + width * std::tanh((magnitude - knee) / width);
  return std::copysign(bent, x);
}

}  // namespace corvane::calls::engine
