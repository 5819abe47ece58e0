#include "core/calls/device/call_audio_state.h"

#include <algorithm>
#include <cmath>

namespace corvane::calls::device {

namespace {

// Closer than this to unity a gain is no gain: the person plays untouched and nothing is kept.
constexpr float unity_margin = 0.005f;
constexpr float max_gain = 2.0f;

CallAudioState& process_state() {
  // Never destroyed: a call's engine and audio threads are detached and may still publish
  // here while the process exits.
  static CallAudioState& state = *new CallAudioState;
  return state;
}

}  // namespace

void CallAudioState::publish_speaking(bool own, std::span<const PeerKey> keys) {
  // Built before taking the lock, so a failed allocation leaves the old state whole and the
  // lock is held only for the swap.
  std::set<PeerKey> speaking(keys.begin(), keys.end());
  const std::lock_guard lock(mutex_);
  own_speaking_ = own;
  speaking_.swap(speaking);
}

void CallAudioState::set_gain(std::string_view handle, float gain) {
  gain = std::isfinite(gain) ? std::clamp(gain, 0.0f, max_gain) : 1.0f;
  const std::lock_guard lock(mutex_);
  const auto found = gains_.find(handle);
  if (std::fabs(gain - 1.0f) < unity_margin) {
    if (found != gains_.end()) gains_.erase(found);
  } else if (found != gains_.end()) {
    found->second = gain;
  } else {
    gains_.emplace(std::string(handle), gain);
  }
}

void CallAudioState::set_peer_value(const PeerKey& key, std::optional<std::uint32_t> value) {
  const std::lock_guard lock(mutex_);
  if (value) {
    values_.insert_or_assign(key, *value);
  } else {
    values_.erase(key);
  }
}

float CallAudioState::gain_for(const PeerKey& key) {
  const std::lock_guard lock(mutex_);
  const auto handle = handles_.find(key);
  if (handle == handles_.end()) return 1.0f;
  const auto gain = gains_.find(handle->second);
  return gain == gains_.end() ? 1.0f : gain->second;
}

void CallAudioState::set_peer_handle(const PeerKey& key, std::string handle) {
  const std::lock_guard lock(mutex_);
  handles_.insert_or_assign(key, std::move(handle));
}

void CallAudioState::clear_speaking() {
  const std::lock_guard lock(mutex_);
  own_speaking_ = false;
  speaking_.clear();
  values_.clear();
}

void CallAudioState::reset_call_audio() {
  const std::lock_guard lock(mutex_);
  own_speaking_ = false;
  speaking_.clear();
  handles_.clear();
  values_.clear();
}

OwnLevels CallAudioState::own_levels() {
  const std::lock_guard lock(mutex_);
  OwnLevels levels;
  levels.speaking = own_speaking_;
  // std::string orders by unsigned bytes, so the set gives byte order and folds the devices of
  // one person into one entry.
  std::set<std::string> people;
  for (const PeerKey& key : speaking_) {
    const auto handle = handles_.find(key);
    if (handle != handles_.end()) people.insert(handle->second);
  }
  levels.people.assign(people.begin(), people.end());
  return levels;
}

std::vector<std::pair<std::string, std::uint32_t>> CallAudioState::people_levels() {
  const std::lock_guard lock(mutex_);
  std::map<std::string, std::uint32_t> people;
  for (const auto& [key, value] : values_) {
    const auto handle = handles_.find(key);
    if (handle == handles_.end()) continue;
    const auto [entry, inserted] = people.emplace(handle->second, value);
    if (!inserted) entry->second = std::min(entry->second, value);
  }
  return {people.begin(), people.end()};
}

void publish_speaking(bool own, std::span<const PeerKey> keys) {
  process_state().publish_speaking(own, keys);
}

void set_gain(std::string_view handle, float gain) { process_state().set_gain(handle, gain); }

void set_peer_value(const PeerKey& key, std::optional<std::uint32_t> value) {
  process_state().set_peer_value(key, value);
}

float gain_for(const PeerKey& key) { return process_state().gain_for(key); }

void set_peer_handle(const PeerKey& key, std::string handle) {
  process_state().set_peer_handle(key, std::move(handle));
}

void clear_speaking() { process_state().clear_speaking(); }

void reset_call_audio() { process_state().reset_call_audio(); }

OwnLevels own_levels() { return process_state().own_levels(); }

std::vector<std::pair<std::string, std::uint32_t>> people_levels() {
  return process_state().people_levels();
}

}  // namespace corvane::calls::device
