// A loopback homeserver that serves whatever identity chain a test last put up for each
// account at "chain/{id}", and 404 for everything else. It can also play a server whose cache
// lags behind (an older copy for requests without "&fresh=1") and one that is down.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/identity/identity.h"
#include "tests/support/http_stub.h"

namespace corvane::test {

class ChainServer {
 public:
  ChainServer();
  // Serves the chain under the ID its genesis gives.
  void serve(const identity::Chain& chain);
  // Serves the chain under any ID, as a lying server would.
  void serve_as(const std::string& id, const identity::Chain& chain);
  // Requests for the chain's account without "&fresh=1" get this copy instead, as from a cache
  // that hasn't caught up.
  void serve_cached(const identity::Chain& chain);
  // While down, every request is answered 502.
  void set_down(bool down);
  // The request targets, in order.
  std::vector<std::string> targets() const;
  std::string url() const { return stub_.url(); }
  std::size_t requests() const { return stub_.requests().size(); }

 private:
  StubResponse answer(const StubRequest& r);
  std::mutex mutex_;
  std::map<std::string, identity::Chain> chains_;
  std::map<std::string, identity::Chain> cached_;
  bool down_ = false;
  HttpStub stub_;
};

}  // namespace corvane::test
