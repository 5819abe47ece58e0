// A loopback homeserver that serves whatever identity chain a test last put up for each
// account at "chain/{id}", and 404 for everything else.
#pragma once
#include <map>
#include <mutex>
#include <string>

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
  std::string url() const { return stub_.url(); }
  std::size_t requests() const { return stub_.requests().size(); }

 private:
  StubResponse answer(const StubRequest& r);
  std::mutex mutex_;
  std::map<std::string, identity::Chain> chains_;
  HttpStub stub_;
};

}  // namespace corvane::test
