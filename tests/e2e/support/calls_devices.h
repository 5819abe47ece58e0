// The devices of the calls end-to-end tests: real clients talking through a real test server,
// each with fake call engines (what signalling sends them is kept, their events are made up by
// the test) and silent audio, so no sound device and no network media are needed.
//
// Used from the test's thread only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/client/mod.h"
#include "tests/core/client/calls/fake_engine.h"

namespace corvane::test {

class CallDevices {
 public:
  // Gives the client fake engines and silent audio, allows direct connections (the test
  // server has no relay) and names the device `name` in the commands of every engine.
  void add(client::Client& client, std::string name);

  FakeEngines& engines(const client::Client& client);
  // The client's newest engine; the test fails when it has none.
  FakeEngine& engine(const client::Client& client) { return engines(client).last(); }
  // What the client's newest engine was sent since the last look, in words (`describe`).
  std::vector<std::string> commands(const client::Client& client);
  const std::map<calls::device::PeerKey, std::string>& names() const { return names_; }

 private:
  std::map<const client::Client*, FakeEngines> engines_;
  std::map<calls::device::PeerKey, std::string> names_;
};

// Engine texts as the engine would write them, marked so a test can tell them apart.
std::string offer_json(std::string_view mark);
std::string answer_json(std::string_view mark);
std::string candidate_json(std::string_view mark);

// The call's phase in the client's call view ("calling", "connecting", "active"), or "none".
std::string call_phase(client::Client& client);

// Waits until the system clock is early in a second, so that a few steps that read the
// corrected clock all read the same second however loaded the machine is.
void early_in_a_second();

// Moves the corrected clock so that it reads `when` now (give it back with
// `platform::set_clock_offset(0)`).
void set_clock_to(std::uint64_t when);

}  // namespace corvane::test
