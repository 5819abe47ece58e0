// A person's room in the call tests: a PulseAudio server of the test's own with "Desk
// Speakers" (the default output, which the test listens to through its monitor) and "Voice",
// whose monitor is the person's microphone and into which the test plays the person's tone.
//
// Header only: the sound server's harness comes with the audio layer's tests, and only the
// call tests' programs see it.
//
// Used from the test's thread only; recorders fill on the sound server's thread under their
// own mutex.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/device.h"
#include "pulse_server.h"
#include "sound_probe.h"

namespace corvane::test {

// One person's room: speakers to listen to, and a voice that the microphone hears.
class Room {
 public:
  Room() : server_({{"speakers", "Desk Speakers", mono}, {"voice", "Voice", mono}}, "speakers") {}

  std::string address() const { return server_.server(); }

  // The person says a steady tone into the microphone until the stream is dropped.
  std::unique_ptr<::audio::Stream> talk(double hz, std::shared_ptr<std::atomic<bool>> on) {
    auto tone = std::make_shared<::audio::test::ToneSource>(hz, 48000);
    auto stream = device(false, "voice")
                      .open_output(
                          {1, 48000, ::audio::SampleFormat::f32, {}},
                          [tone, on](const ::audio::OutputBuffer& b) {
                            tone->fill(b);
                            if (!*on)
                              for (float& s : b.samples<float>()) s = 0;
                          },
                          [](const std::string&) {});
    stream->play();
    return stream;
  }

  // The person talks in bursts, as people do: 800 ms of the tone, 400 ms of silence. A tone
  // that never stops becomes the background to the far side's voice detection after a few
  // seconds; bursts keep it speech.
  std::unique_ptr<::audio::Stream> talk_in_bursts(double hz) {
    auto tone = std::make_shared<::audio::test::ToneSource>(hz, 48000);
    auto played = std::make_shared<std::size_t>(0);
    auto stream = device(false, "voice")
                      .open_output(
                          {1, 48000, ::audio::SampleFormat::f32, {}},
                          [tone, played](const ::audio::OutputBuffer& b) {
                            tone->fill(b);
                            for (float& s : b.samples<float>()) {
                              if ((*played)++ % 57'600 >= 38'400) s = 0;
                            }
                          },
                          [](const std::string&) {});
    stream->play();
    return stream;
  }

  // Programs that ask for the default microphone get the monitor of "Voice".
  void voice_is_the_default_microphone() const { server_.set_default_source("voice.monitor"); }

  // What the person's speakers play.
  std::unique_ptr<::audio::Stream> listen(std::shared_ptr<::audio::test::Recorder> recorder) {
    return ::audio::test::record_into(device(true, "speakers.monitor"), std::move(recorder));
  }

 private:
  static constexpr const char* mono = "rate=48000 channels=1 format=float32le";

  ::audio::Device device(bool input, const std::string& id) const {
    auto host = ::audio::Host::open(::audio::HostId::pulseaudio, {server_.server()});
    for (auto& d : host->devices(input))
      if (d.id() == id) return d;
    throw std::runtime_error("no device " + id);
  }

  ::audio::test::PulseServer server_;
};

// Whether the last second of a recording holds the tone (at any level that is more than a
// whisper: the far end's echo canceller and codec change the level, not the pitch).
inline bool hears(::audio::test::Recorder& recorder, double hz) {
  std::lock_guard lock(recorder.mutex);
  const std::size_t second = 48000;
  const auto& s = recorder.samples;
  if (s.size() < second) return false;
  const std::vector<float> last(s.end() - second, s.end());
  return ::audio::test::finds_tone(last, hz, 48000, 0.01, 1.5);
}

inline void forget(::audio::test::Recorder& recorder) {
  std::lock_guard lock(recorder.mutex);
  recorder.samples.clear();
}

}  // namespace corvane::test
