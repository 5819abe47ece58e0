// The sound environment of the call-audio tests: a PulseAudio server of the test's own with
// null sinks, found through PULSE_SERVER exactly as the program finds a user's server, and a
// home folder of the test's own so that neither the user's ALSA nor PulseAudio settings
// count (nor does libpulse start a server of its own).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "audio/device.h"
#include "pulse_server.h"
#include "sound_probe.h"

namespace corvane::calls::device::test {

using ::audio::test::holds_tone;
using ::audio::test::PulseServer;
using ::audio::test::Recorder;
using ::audio::test::ToneSource;
using ::audio::test::wait_until;

class SoundEnv {
 public:
  // Sinks "speakers" ("Desk Speakers"), "headset" ("Headset") and "voice" ("Voice"), each
  // 48 kHz mono float unless `arguments` says otherwise; "speakers" is the default, so the
  // default source is "Monitor of Desk Speakers".
  SoundEnv() : home_(make_home()), server_(sinks(), "speakers") { use_server(); }
  ~SoundEnv() {
    unsetenv("PULSE_SERVER");
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  PulseServer& server() { return server_; }
  void use_server() { setenv("PULSE_SERVER", server_.server().c_str(), 1); }
  // No server can be located: only ALSA is in use.
  void hide_server() {
    unsetenv("PULSE_SERVER");
    setenv("PULSE_RUNTIME_PATH", home_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
  }

  // The playback streams that play into the sink named `sink`, by the server's index.
  std::vector<int> sink_inputs_on(const std::string& sink) const {
    int index = -1;
    for (const auto& row : pactl_rows("list short sinks")) {
      if (row.size() > 1 && row[1] == sink) index = std::stoi(row[0]);
    }
    std::vector<int> inputs;
    for (const auto& row : pactl_rows("list short sink-inputs")) {
      if (row.size() > 1 && std::stoi(row[1]) == index) inputs.push_back(std::stoi(row[0]));
    }
    return inputs;
  }
  int streams_on(const std::string& sink) const {
    return static_cast<int>(sink_inputs_on(sink).size());
  }

  // The capture streams that record from the source named `source`, by the server's index.
  std::vector<int> source_outputs_of(const std::string& source) const {
    int index = -1;
    for (const auto& row : pactl_rows("list short sources")) {
      if (row.size() > 1 && row[1] == source) index = std::stoi(row[0]);
    }
    std::vector<int> outputs;
    for (const auto& row : pactl_rows("list short source-outputs")) {
      if (row.size() > 1 && std::stoi(row[1]) == index) outputs.push_back(std::stoi(row[0]));
    }
    return outputs;
  }
  int recordings_of(const std::string& source) const {
    return static_cast<int>(source_outputs_of(source).size());
  }

  // How many connections this process holds to the server (its streams' and hosts'; the
  // server names a client after its program, and only pactl runs beside the test).
  int layer_clients() const {
    int n = 0;
    for (const auto& row : pactl_rows("list short clients")) {
      if (row.size() > 2 && row[2] != "pactl") ++n;
    }
    return n;
  }

  // The test's own hands on the server, outside the code under test.
  ::audio::Device device(bool input, const std::string& id) const {
    auto host = ::audio::Host::open(::audio::HostId::pulseaudio, {server_.server()});
    for (auto& d : host->devices(input)) {
      if (d.id() == id) return d;
    }
    throw std::runtime_error("no device " + id);
  }

  // Someone talking into the microphone: a sine played into a sink, whose monitor the code
  // under test captures.
  // `amplitude` is the sine's peak; the test may change it while the stream plays.
  std::unique_ptr<::audio::Stream> play_tone(
      const std::string& sink, double hz,
      std::shared_ptr<std::atomic<float>> amplitude = std::make_shared<std::atomic<float>>(0.5f)) {
    auto tone = std::make_shared<ToneSource>(hz, 48000);
    auto stream = device(false, sink)
                      .open_output(
                          {1, 48000, ::audio::SampleFormat::f32, {}},
                          [tone, amplitude](const ::audio::OutputBuffer& b) {
                            tone->fill(b);
                            const float scale = amplitude->load() / 0.5f;
                            for (float& s : b.samples<float>()) s *= scale;
                          },
                          [](const std::string&) {});
    stream->play();
    return stream;
  }

  // A steady sine of `hz` (whole hertz) that the server itself plays into `sink`, its peak
  // 0.5 × `gain`. A stream of this process breaks off whenever the process runs late, and
  // sound that comes back after a gap is rightly taken for speech; the server's own sine never
  // breaks off. Gives the module's index.
  int server_tone(const std::string& sink, int hz, double gain = 1.0) {
    const std::vector<int> before = sink_inputs_on(sink);
    const int module =
        server_.load_module("module-sine sink=" + sink + " frequency=" + std::to_string(hz));
    int input = -1;
    for (int i : sink_inputs_on(sink)) {
      if (std::find(before.begin(), before.end(), i) == before.end()) input = i;
    }
    if (input < 0) throw std::runtime_error("the sine on " + sink + " has no sink input");
    if (gain != 1.0) server_.set_sink_input_volume(input, gain);
    return module;
  }

  // Listens to what a sink plays.
  std::unique_ptr<::audio::Stream> listen(const std::string& sink,
                                          std::shared_ptr<Recorder> recorder) {
    return ::audio::test::record_into(device(true, sink + ".monitor"), std::move(recorder));
  }

 private:
  static std::string make_home() {
    char pattern[] = "/tmp/corvane-sound-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    std::string home = pattern;
    std::filesystem::create_directories(home + "/pulse");
    std::ofstream(home + "/pulse/client.conf") << "autospawn = no\n";
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (home + "/pulse/client.conf").c_str(), 1);
    return home;
  }
  static std::vector<PulseServer::Sink> sinks() {
    const std::string mono = "rate=48000 channels=1 format=float32le";
    return {{"speakers", "Desk Speakers", mono},
            {"headset", "Headset", mono},
            {"voice", "Voice", mono}};
  }

  std::vector<std::vector<std::string>> pactl_rows(const std::string& command) const {
    const std::string line = "pactl -s " + server_.server() + " " + command + " 2>/dev/null";
    std::vector<std::vector<std::string>> rows;
    FILE* p = popen(line.c_str(), "r");
    if (!p) return rows;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) {
      std::vector<std::string> row;
      std::string cell;
      for (const char* c = buf; *c && *c != '\n'; ++c) {
        if (*c == '\t') {
          row.push_back(cell);
          cell.clear();
        } else {
          cell += *c;
        }
      }
      row.push_back(cell);
      rows.push_back(std::move(row));
    }
    pclose(p);
    return rows;
  }

  std::string home_;
  PulseServer server_;
};

// The RMS of the last `n` samples a recorder holds (0 when it holds fewer).
inline double recent_rms(Recorder& r, std::size_t n) {
  std::lock_guard lock(r.mutex);
  if (r.samples.size() < n) return 0.0;
  double e = 0;
  for (std::size_t i = r.samples.size() - n; i < r.samples.size(); ++i)
    e += r.samples[i] * r.samples[i];
  return std::sqrt(e / static_cast<double>(n));
}

// Whether some 100 ms of `samples` (48 kHz) is a tone of `hz` at a level above `min_rms`,
// judged by its zero crossings; kinder than the exact-level check, since the call path's echo
// canceller may shape the level a little.
inline bool has_tone(const std::vector<float>& samples, double hz, double min_rms = 0.1) {
  return ::audio::test::finds_tone(samples, hz, 48000, min_rms,
                                   std::numeric_limits<double>::infinity());
}

}  // namespace corvane::calls::device::test
