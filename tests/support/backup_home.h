// A homeserver that keeps one account's data document and history backup segments, for unit
// tests of the client's writers: "account/data" with its version compare, "backup/put",
// "backup/list" and "account/keys", over the loopback HTTP stub.
//
// A test may answer any request itself first (`intercept`), to refuse a write, fail an
// upload or change the server's state between a client's read and its write. State is read
// and changed under `lock()`; the server answers on its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "tests/support/http_stub.h"

namespace corvane::test {

class BackupHome {
 public:
  struct Segment {
    Bytes ct;
    bool snapshot = false;
  };
  // A request as the home saw it: method, path below the client API base, JSON body.
  struct Call {
    std::string method;
    std::string path;
    json::JsonValue body;
  };
  // Answers a request instead of the home when it returns a response.
  using Interceptor = std::function<std::optional<StubResponse>(const Call&)>;

  BackupHome();

  // The server URL for `offline_client`.
  std::string url() const { return http_.url(); }
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  // Set or read under `lock()`.
  std::uint64_t version = 0;  // of the account data; 0: none written
  Bytes data_ct;
  std::map<std::uint64_t, Segment> segments;
  std::vector<json::JsonValue> keys;  // the "account/keys" items
  Interceptor intercept;
  std::vector<Call> calls;  // every request, in order

  // The requests, without the lock held by the caller.
  std::vector<Call> calls_so_far();

  // An error answer as the home gives it.
  static StubResponse refusal(int status, std::string code);

 private:
  StubResponse answer(const Call& call);

  std::mutex mutex_;
  // Last, so that its thread stops before the state goes away.
  HttpStub http_;
};

}  // namespace corvane::test
