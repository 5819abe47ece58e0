/*
 * Ties each client, by its address, to a set of fake engines and, by its device key, to a test
 * name, so that what an engine was sent can be told in those names. The free functions build
 * marked engine texts, read the call's state from the client's view and steer the clock.
 */
#include "tests/e2e/support/calls_devices.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/client/calls/view.h"
#include "core/platform/clock.h"

namespace corvane::test {

void CallDevices::add(client::Client& client, std::string name) {
  // The map is keyed by address, so the client must not move after this.
  engines_[&client].install(client);
  client.call_direct = true;
  names_[client.device_key] = std::move(name);
}

FakeEngines& CallDevices::engines(const client::Client& client) {
  const auto it = engines_.find(&client);
  if (it == engines_.end()) throw std::logic_error("a device the calls test didn't add");
  return it->second;
}

std::vector<std::string> CallDevices::commands(const client::Client& client) {
  return describe(engine(client).take_commands(), names_);
}

std::string offer_json(std::string_view mark) {
  // The mark goes in unescaped, so a quote or backslash in it would break the JSON.
  return R"({"type":"offer","sdp":"v=0 )" + std::string(mark) + R"("})";
}

std::string answer_json(std::string_view mark) {
  return R"({"type":"answer","sdp":"v=0 )" + std::string(mark) + R"("})";
}

std::string candidate_json(std::string_view mark) {
  return R"({"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host","sdpMid":"0",)"
         R"("sdpMLineIndex":0,"usernameFragment":")" +
         std::string(mark) + R"("})";
}

std::string call_phase(client::Client& client) {
  const json::JsonValue view = client::calls::view(client);
  const json::JsonValue* call = json::get(view, "call");
  // A missing call and a null one both count as none.
  if (call == nullptr || call->is_null()) return "none";
  return json::get_text(*call, "state");
}

void early_in_a_second() {
  using namespace std::chrono;
  // Polls the clock itself: the condition is the time, not the work of another thread.
  while (duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() % 1000 > 200)
    std::this_thread::sleep_for(milliseconds(5));
}

void set_clock_to(std::uint64_t when) {
  // Signed, since a time in the past needs a negative offset: 400 at 1000 gives -600.
  platform::set_clock_offset(static_cast<std::int64_t>(when) -
                             static_cast<std::int64_t>(platform::unix_now()));
}

}  // namespace corvane::test
