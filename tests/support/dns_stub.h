// A loopback DNS server for tests: answers TXT questions without leaving the machine.
//
// It binds a UDP socket on 127.0.0.1 at a free port and answers each query from its table:
// a TXT question for a listed name gets that name's records (each record a list of
// character-strings, in the order given), any other question for a listed name an empty
// answer, and a name not listed NXDOMAIN. Names are compared without ASCII case. Every
// question's name is recorded in the order it arrived.
//
// The server runs on one background thread; `set_records`, `port` and `queries` may be called
// from the test's thread at any time. Answers must fit one UDP message of 512 bytes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_server.h"

namespace corvane::test {

// One TXT record: its character-strings, each at most 255 bytes.
using TxtRecord = std::vector<std::string>;

class DnsStub {
 public:
  // Binds and starts serving; throws std::system_error when the socket can't be set up.
  DnsStub();
  ~DnsStub();
  DnsStub(const DnsStub&) = delete;
  DnsStub& operator=(const DnsStub&) = delete;

  std::uint16_t port() const noexcept { return server_.port(); }
  // "127.0.0.1:{port}", the form a resolver's server list takes.
  std::string server() const;

  // The records of `name`, replacing any earlier ones; an empty list answers with no records.
  void set_records(const std::string& name, std::vector<TxtRecord> records);
  // The names asked about so far.
  std::vector<std::string> queries() const;

 private:
  void answer(int socket);

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<TxtRecord>> records_;
  std::vector<std::string> queries_;
  // Last, so that its thread stops before anything it uses goes away.
  LoopbackServer server_;
};

}  // namespace corvane::test
