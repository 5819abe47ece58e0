// Whatever a homeserver answers, its readers fail with an Error or get through; nothing
// crashes, leaks or hangs. The first byte picks the status of the answer; the rest is its
// body, read as the API client reads it, then handed as JSON to every reader of what
// servers send: the server document, chains, inbox items (notices and deliveries), commit
// receipts and claimed key packages.
//
// The client here has never met a server: its API client points at a closed loopback port,
// so a reader that goes on to ask something fails at once without leaving the machine.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "core/api/api.h"
#include "core/client/chains.h"
#include "core/client/inbox.h"
#include "core/client/mod.h"
#include "core/client/sync/items.h"
#include "core/client/sync/receipts.h"
#include "core/identity/identity.h"
#include "core/platform/clock.h"
#include "crypto/ed25519.h"

using namespace corvane;

namespace {

client::Client& offline_client() {
  static std::unique_ptr<client::Client> client = [] {
    char folder[] = "/tmp/fuzz_server_answers.XXXXXX";
    if (!::mkdtemp(folder)) std::abort();
    crypto::Secret device = crypto::ed25519::generate();
    const std::string id = "qd:aaaaaaaaaaaaaaaaaaaaaaaa";
    const auto public_key = crypto::ed25519::public_key(device);
    auto context = corvane::mls::new_context(id, device, public_key);
    const std::string server = "http://127.0.0.1:9";
    return std::make_unique<client::Client>(
        std::filesystem::path(folder), api::ApiClient(server, server + "/client/v1/"), "hs1.test",
        id, "me.hs1.test", std::move(device), std::move(context));
  }();
  return *client;
}

template <class F>
void tolerate(F&& f) {
  try {
    f();
  } catch (const Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::uint16_t statuses[] = {200, 204, 299, 302, 400, 401, 404, 409, 500};
  const std::uint8_t pick = data[0];
  const std::span<const std::uint8_t> body(data + 1, size - 1);

  const api::HttpResponse response{statuses[pick % std::size(statuses)],
                                   Bytes(body.begin(), body.end())};
  const api::ClockSkew clock = (pick & 0x80) ? api::ClockSkew::correct : api::ClockSkew::keep;
  tolerate([&] { (void)api::read_response(response, clock); });
  platform::set_clock_offset(0);

  json::JsonValue value;
  try {
    value = json::parse(body);
  } catch (const Error&) {
    return 0;
  }
  client::Client& client = offline_client();

  tolerate([&] { (void)api::parse_server_document(value); });
  tolerate([&] {
    if (const json::JsonValue* entries = json::get(value, "entries");
        entries && entries->as_array())
      (void)client::read_served_chain(*entries->as_array());
  });
  tolerate([&] { (void)signed_::parse(value); });

  // Items as GET "inbox" and the live stream hand them over: a batch, or one item alone.
  if (const json::JsonValue* items = json::get(value, "items"); items && items->as_array())
    (void)client::sync::handle_items(client, *items->as_array());
  else
    (void)client::sync::handle_items(client, json::Array{value});

  tolerate([&] {
    const Bytes commit(body.begin(), body.end());
    (void)client::sync::check_commit_receipt(client, value, commit);
  });
  tolerate([&] {
    if (const json::JsonValue* packages = json::get(value, "packages");
        packages && packages->as_array())
      for (const auto& element : *packages->as_array())
        (void)corvane::mls::check_key_package(client.mls, json::get_bytes(element, "kp"));
  });

  // Nothing a batch leaves behind may carry over into the next input.
  client.peers.clear();
  client.chains.clear();
  client.chain_handles.clear();
  client.chain_homes.clear();
  client.events.clear();
  client.device_sync.clear();
  platform::set_clock_offset(0);
  return 0;
}
