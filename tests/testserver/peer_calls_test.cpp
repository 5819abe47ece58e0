// Two corvane-testserver instances calling each other. A server that waits for its peer's answer
// still answers that peer's own forwarded requests, at once, so two servers that call each
// other at the same moment both get their answers; its other work (its own clients' requests,
// stream frames) waits until the waiting request is done, and a forwarded request that needs a
// peer call of its own waits too.
//
// The servers are stopped (SIGSTOP) to line the requests up, and what each server has taken in
// is read from /proc, so every test waits for the state it needs rather than for time to pass.

#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "core/platform/clock.h"
#include "crypto/random.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"
#include "tests/testserver/support/deliveries.h"
#include "tests/testserver/support/stream_client.h"
#include "tests/testserver/support/test_account.h"

namespace corvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// Keeps a broken server from hanging a test; a working one is done long before.
constexpr auto patience = std::chrono::seconds(120);

constexpr const char* forwarded = "Quendary-Forwarded";

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    // The test's stream clients write on the thread's default context.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A TCP socket a process holds, as /proc shows it.
struct HeldSocket {
  std::uint16_t remote_port = 0;
  bool listening = false;
  bool established = false;
  // Bytes come in and not yet read; for a listening socket, connections not yet accepted.
  std::uint64_t unread = 0;
};

std::vector<HeldSocket> held_sockets(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code gone;
    const std::string target = std::filesystem::read_symlink(it->path(), gone).string();
    if (!gone && target.starts_with("socket:[")) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::vector<HeldSocket> held;
  std::ifstream table(proc + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (!inodes.contains(inode)) continue;
    HeldSocket s;
    s.remote_port =
        static_cast<std::uint16_t>(std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16));
    s.listening = state == "0A";
    s.established = state == "01";
    s.unread = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
    held.push_back(s);
  }
  return held;
}

// Whether the server holds a connection to `peer`: it is in a call to that peer.
bool calling(const RunningServer& server, const RunningServer& peer) {
  for (const HeldSocket& s : held_sockets(server.pid())) {
    if (s.established && s.remote_port == peer.port()) return true;
  }
  return false;
}

std::uint64_t waiting_connections(const RunningServer& server) {
  std::uint64_t n = 0;
  for (const HeldSocket& s : held_sockets(server.pid())) {
    if (s.listening) n += s.unread;
  }
  return n;
}

// Whether the server has accepted every connection made to it and read all that came on them.
bool took_everything_in(const RunningServer& server) {
  for (const HeldSocket& s : held_sockets(server.pid())) {
    if (s.unread > 0) return false;
  }
  return true;
}

bool stopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t name_end = text.rfind(')');
  return name_end != std::string::npos && text.size() > name_end + 2 && text[name_end + 2] == 'T';
}

// A server process stopped until `resume` or the end of the scope, whatever the test does.
class Stopped {
 public:
  explicit Stopped(const RunningServer& server) : pid_(server.pid()) {
    if (::kill(pid_, SIGSTOP) != 0 || !wait_until([&] { return stopped(pid_); })) {
      throw std::runtime_error("the server didn't stop");
    }
  }
  ~Stopped() { resume(); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;

  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

struct Answer {
  int status = 0;  // 0: the connection ended without an answer
  json::JsonValue body;

  std::string error() const {
    const json::JsonValue* code = body.as_object() ? json::get(body, "error") : nullptr;
    return code && code->as_text() ? *code->as_text() : "";
  }
};

std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << a.status << " " << json::to_text(a.body);
}

Answer answer_of(int status, std::span<const std::uint8_t> body) {
  Answer a{status, json::JsonValue::object()};
  try {
    a.body = json::parse(body);
  } catch (const Error&) {
    a.body = json::JsonValue(std::string(body.begin(), body.end()));
  }
  return a;
}

struct Call {
  std::string method;
  std::string path;  // below the client API base
  std::optional<json::JsonValue> body;
};

std::vector<api::Header> headers_for(const Call& call, std::vector<api::Header> headers) {
  if (call.body) headers.emplace_back("Content-Type", "application/quendary+json");
  return headers;
}

std::vector<api::Header> session_of(const TestAccount& a) {
  return {{"Authorization", "Bearer " + *a.api.token()}};
}

std::vector<api::Header> as_peer(std::string_view name) { return {{forwarded, std::string(name)}}; }

// The client API base as the server document gives it, without asking the server: a server
// that waits for a peer holds back the client's look-up of its document.
std::string client_base(const RunningServer& server) { return server.url() + "/client/v1/"; }

Answer exchange(const RunningServer& server, const Call& call, std::vector<api::Header> headers) {
  const std::string url = client_base(server) + call.path;
  const std::string text = call.body ? json::to_text(*call.body) : "";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  const api::HttpResponse r =
      call.body ? api::http_send(call.method, url, headers_for(call, headers), bytes)
                : api::http_send(call.method, url, headers_for(call, headers));
  return answer_of(r.status, r.body);
}

std::future<Answer> exchange_later(const RunningServer& server, Call call,
                                   std::vector<api::Header> headers) {
  return std::async(std::launch::async, [&server, call = std::move(call), headers] {
    return exchange(server, call, headers);
  });
}

// A request written whole on a loopback connection of the test's own before the constructor
// returns, so that it is known to be on its way to the server; the answer is read to the end
// of the connection, which every answer of the server ends.
class Sent {
 public:
  Sent(const RunningServer& server, const Call& call, std::vector<api::Header> headers)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server.port());
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
    const std::string body = call.body ? json::to_text(*call.body) : "";
    std::string text =
        call.method + " /client/v1/" + call.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers_for(call, headers))
      text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ~Sent() { ::close(fd_); }
  Sent(const Sent&) = delete;
  Sent& operator=(const Sent&) = delete;

  Answer answer() {
    const auto deadline = Clock::now() + patience;
    std::string data;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) return {};
      if (n == 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t end = data.find("\r\n\r\n");
    if (!data.starts_with("HTTP/1.1 ") || end == std::string::npos) return {};
    const std::string body = data.substr(end + 4);
    return answer_of(std::stoi(data.substr(9, 3)),
                     std::span<const std::uint8_t>(
                         reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  }

 private:
  int fd_;
};

std::string stream_url(const RunningServer& server) {
  const std::string base = server.client_base();
  return "ws://" + base.substr(std::string("http://").size()) + "stream";
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

void upload_packages(TestAccount& a, const std::vector<std::string>& packages) {
  json::JsonValue list = json::JsonValue::array();
  for (const std::string& p : packages) list.push(json::JsonValue::bytes(text_bytes(p)));
  a.api.request("POST", "keypackages/upload",
                object({{"packages", list}, {"last-resort", bytes_value("last")}}));
}

Call claim_of(const std::string& id) { return {"POST", "keypackages/claim", object({{"id", id}})}; }

// The packages of a claim's answer, as text.
std::vector<std::string> claimed(const json::JsonValue& answer) {
  std::vector<std::string> out;
  const json::JsonValue* packages = answer.as_object() ? json::get(answer, "packages") : nullptr;
  if (!packages || !packages->as_array()) return out;
  for (const json::JsonValue& p : *packages->as_array()) {
    const Bytes kp = json::get_bytes(p, "kp");
    out.emplace_back(kp.begin(), kp.end());
  }
  return out;
}

// The account a chain answer is the chain of; empty when it isn't one.
std::string chain_owner(const json::JsonValue& answer) {
  try {
    identity::Chain entries;
    for (const json::JsonValue& v : json::get_array(answer, "entries")) {
      entries.push_back(signed_::parse(v));
    }
    return identity::validate_chain(entries).back().state.id;
  } catch (const Error&) {
    return "";
  }
}

json::JsonValue contact_request(const TestAccount& from, const TestAccount& to,
                                const std::string& invite) {
  const signed_::SignedRecord record = contact_request_record(from, to.id, invite, platform::now());
  return object({{"request", signed_::to_value(record)}});
}

// The identity ID of an account that no server has.
std::string nobodys_id() {
  const auto [device, pub] = new_device();
  const signed_::SignedRecord genesis =
      make_genesis(device, "hs2.test", "nobody.hs2.test", platform::now());
  return identity::validate_chain({genesis}).back().state.id;
}

json::JsonValue chain_entries(TestAccount& a) {
  return *json::get(a.api.request("GET", "chain/" + a.id), "entries");
}

signed_::SignedRecord moving_entry(TestAccount& a, std::string_view home, std::string_view handle) {
  const json::JsonValue entries = chain_entries(a);
  identity::Chain chain;
  for (const json::JsonValue& v : *entries.as_array()) chain.push_back(signed_::parse(v));
  const identity::ChainState newest = identity::validate_steps(chain);
  identity::ChainEntry entry;
  entry.seq = newest.seq + 1;
  entry.ts = platform::now();
  entry.ops = {identity::op::set_home(home), identity::op::set_handle(handle)};
  entry.id = a.id;
  entry.prev = newest.digest;
  return identity::sign_entry(entry, a.device);
}

// Moves the account from hs1 to hs2 and signs it in there.
api::ApiClient move_to_hs2(TestAccount& a, const TwoServers& servers) {
  const std::string handle = a.handle.substr(0, a.handle.find('.')) + ".hs2.test";
  const signed_::SignedRecord entry = moving_entry(a, "hs2.test", handle);
  a.api.request("POST", "chain/append", object({{"entry", signed_::to_value(entry)}}));
  const json::JsonValue chain = chain_entries(a);
  const signed_::SignedRecord move =
      signed_::sign("move",
                    object({{"id", a.id},
                            {"server", "hs2.test"},
                            {"head", json::JsonValue::bytes(signed_::digest(entry))},
                            {"ts", static_cast<std::int64_t>(platform::now())},
                            {"contacts", json::JsonValue::array()},
                            {"groups", json::JsonValue::array()}}),
                    a.device);
  api::ApiClient there(servers.hs2.url(), "");
  there.request("POST", "register",
                object({{"chain", chain},
                        {"move", signed_::to_value(move)},
                        {"invite", json::get_text(there.discover(), "invite")}}));
  sign_in(there, a.id, a.device, "hs2.test");
  return there;
}

class PeerCallsTest : public ::testing::Test {
 protected:
  PeerCallsTest()
      : servers({"--db", (dir / "hs1.db").string()}, {"--db", (dir / "hs2.db").string()}) {
    // The test's own exchanges wait for the servers' real answers, however loaded the machine.
    api::TransportOverrides overrides;
    overrides.stall_seconds = 120;
    api::set_transport_overrides(overrides);
  }
  ~PeerCallsTest() override { api::set_transport_overrides({}); }

  TempDir dir;
  TwoServers servers;
};

// Each server gets a client request that makes it call the other, both before either server
// runs again: each is then waiting for the other when the other's call comes in.
TEST_F(PeerCallsTest, TwoServersCallingEachOtherAtOnceBothAnswer) {
  TestAccount ann = register_account(servers.hs1, "ann");
  TestAccount bob = register_account(servers.hs2, "bob");
  upload_packages(ann, {"ann's package"});
  upload_packages(bob, {"bob's package"});
  struct Case {
    const char* name;
    // What an account asks its own server about the account on the other server.
    std::function<Call(const TestAccount& other)> call;
    // Whether the answer is the right one about that account.
    std::function<bool(const json::JsonValue& answer, const TestAccount& other)> about;
  };
  const Case cases[] = {
      {"chain look-ups at the other's home",
       [](const TestAccount& other) {
         const std::string home = other.handle.substr(other.handle.find('.') + 1);
         return Call{"GET", "chain/" + other.id + "?home=" + home, std::nullopt};
       },
       [](const json::JsonValue& answer, const TestAccount& other) {
         return chain_owner(answer) == other.id;
       }},
      {"key-package claims of the other's account",
       [](const TestAccount& other) { return claim_of(other.id); },
       [](const json::JsonValue& answer, const TestAccount& other) {
         const std::string name = other.handle.substr(0, other.handle.find('.'));
         return claimed(answer) == std::vector<std::string>{name + "'s package"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::future<Answer> at_hs1;
    std::future<Answer> at_hs2;
    {
      Stopped hs1(servers.hs1);
      Stopped hs2(servers.hs2);
      at_hs1 = exchange_later(servers.hs1, c.call(bob), session_of(ann));
      at_hs2 = exchange_later(servers.hs2, c.call(ann), session_of(bob));
      ASSERT_TRUE(wait_until([&] {
        return waiting_connections(servers.hs1) > 0 && waiting_connections(servers.hs2) > 0;
      })) << "the requests didn't reach the stopped servers";
    }
    const Answer first = at_hs1.get();
    const Answer second = at_hs2.get();
    EXPECT_EQ(first.status, 200) << "hs1: " << first;
    EXPECT_TRUE(c.about(first.body, bob)) << "hs1: " << first;
    EXPECT_EQ(second.status, 200) << "hs2: " << second;
    EXPECT_TRUE(c.about(second.body, ann)) << "hs2: " << second;
  }
}

// While hs1 waits for hs2 on a contact request of Ann's, hs2's forwarded requests are answered
// at once, each in a savepoint of Ann's request's transaction, and Ann's other request and her
// stream frames wait until her contact request is done. Ann's request had written nothing when
// hs2's came, so what they changed stays even when hs2 then refuses her request.
TEST_F(PeerCallsTest, AWaitingServerAnswersItsPeerAtOnceAndItsOwnClientsAfterwards) {
  struct Case {
    const char* name;
    bool good_invite;  // whether hs2 takes the contact request
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"a contact request the peer takes", true, 200, ""},
      {"a contact request the peer refuses", false, 403, "bad-invite"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    TestAccount ann = register_account(servers.hs1, "ann" + std::to_string(n));
    TestAccount bob = register_account(servers.hs2, "bob" + std::to_string(n));
    upload_packages(ann, {"p1", "p2"});
    const std::string invite =
        c.good_invite
            ? json::get_text(bob.api.request("POST", "invites/create", object({{"public", false}})),
                             "code")
            : "no-such-code";
    StreamClient stream(stream_url(servers.hs1));
    stream.send(object({{"t", "auth"}, {"token", *ann.api.token()}}));
    ASSERT_EQ(json::get_text(*stream.next(), "t"), "ready");
    ASSERT_EQ(servers.hs1
                  .admin("inject",
                         object({{"account", ann.id}, {"notice", object({{"t", "to-be-acked"}})}}))
                  .first,
              200);
    const std::optional<json::JsonValue> item = stream.next();
    ASSERT_TRUE(item);
    const std::string cursor = json::get_text(*json::get(*item, "item"), "cursor");
    // A sender hs2 might forward a send for; hs1 notes where such senders live.
    const std::string stranger = nobodys_id();

    std::future<Answer> request;
    Stopped hs2(servers.hs2);
    request =
        exchange_later(servers.hs1, {"POST", "contacts/request", contact_request(ann, bob, invite)},
                       session_of(ann));
    ASSERT_TRUE(wait_until([&] { return calling(servers.hs1, servers.hs2); }));

    // hs2's requests, answered while hs2 itself is still stopped.
    TestGroup nowhere;
    const Answer refused =
        exchange(servers.hs1,
                 {"POST", "send",
                  object({{"from", stranger},
                          {"deliveries", json::Array{message_delivery(nowhere, {ann.id}, "x")}}})},
                 as_peer("hs2.test"));
    EXPECT_EQ(refused.status, 404) << refused;
    EXPECT_EQ(refused.error(), "no-group") << refused;
    const Answer taken = exchange(servers.hs1, claim_of(ann.id), as_peer("hs2.test"));
    EXPECT_EQ(taken.status, 200) << taken;
    EXPECT_EQ(claimed(taken.body), std::vector<std::string>{"p1"}) << taken;

    // Ann's own requests, which must wait for her contact request.
    stream.send(object({{"t", "ack"}, {"upto", cursor}}));
    stream.send(object({{"t", "ping"}, {"n", 1}}));
    Sent contacts(servers.hs1, {"GET", "contacts", std::nullopt}, session_of(ann));
    ASSERT_TRUE(wait_until([&] { return took_everything_in(servers.hs1); }));
    hs2.resume();

    const Answer answered = request.get();
    EXPECT_EQ(answered.status, c.status) << answered;
    EXPECT_EQ(answered.error(), c.code) << answered;
    // The contact list was read once the contact request was done.
    const Answer list = contacts.answer();
    ASSERT_EQ(list.status, 200) << list;
    const json::Array& items = json::get_array(list.body, "items");
    if (c.good_invite) {
      ASSERT_EQ(items.size(), 1u) << list;
      EXPECT_EQ(json::get_text(items[0], "id"), bob.id);
      EXPECT_EQ(json::get_text(items[0], "state"), "pending-out");
    } else {
      EXPECT_TRUE(items.empty()) << list;
    }
    // The stream's ack took effect, before the ping that followed it was answered.
    std::optional<json::JsonValue> frame = stream.next();
    while (frame && json::get_text(*frame, "t") != "pong") frame = stream.next();
    ASSERT_TRUE(frame) << "no pong";
    EXPECT_TRUE(json::get_array(ann.api.request("GET", "inbox"), "items").empty());
    // The package claimed for hs2 stays claimed even when the contact request was refused:
    // hs2 was told it has it.
    EXPECT_EQ(claimed(ann.api.request("POST", "keypackages/claim", object({{"id", ann.id}}))),
              std::vector<std::string>{"p2"});
    // The refused send kept nothing of the sender it noted.
    EXPECT_EQ(db_dump(dir / "hs1.db").find(stranger), std::string::npos);
  }
}

// An item hs2 relays for an account that has moved on from hs1 to hs2 itself: hs1 hands it on
// to the new home, a call it can't make while it waits for hs2, so it answers hs2 afterwards.
TEST_F(PeerCallsTest, AForwardedRequestThatNeedsAPeerCallWaitsForTheCallUnderWay) {
  TestAccount ann = register_account(servers.hs1, "ann");
  TestAccount cat = register_account(servers.hs1, "cat");
  TestAccount bob = register_account(servers.hs2, "bob");
  api::ApiClient moved = move_to_hs2(ann, servers);

  std::future<Answer> lookup;
  Stopped hs2(servers.hs2);
  lookup = exchange_later(servers.hs1, {"GET", "chain/" + bob.id + "?home=hs2.test", std::nullopt},
                          session_of(cat));
  ASSERT_TRUE(wait_until([&] { return calling(servers.hs1, servers.hs2); }));
  const json::JsonValue relayed = object({{"t", "relayed-on"}});
  Sent relay(servers.hs1,
             {"POST", "peer/relay",
              object({{"items", json::Array{object({{"to", json::Array{ann.id}},
                                                    {"item", object({{"notice", relayed}})}})}}})},
             as_peer("hs2.test"));
  ASSERT_TRUE(wait_until([&] { return took_everything_in(servers.hs1); }));
  hs2.resume();

  const Answer found = lookup.get();
  EXPECT_EQ(found.status, 200) << found;
  EXPECT_EQ(chain_owner(found.body), bob.id) << found;
  const Answer handed = relay.answer();
  ASSERT_EQ(handed.status, 200) << handed;
  const json::Array& taken = json::get_array(handed.body, "taken");
  ASSERT_EQ(taken.size(), 1u) << handed;
  EXPECT_EQ(json::to_text(taken[0]), json::to_text(json::Array{ann.id})) << handed;
  const json::JsonValue inbox = moved.request("GET", "inbox");
  const json::Array& items = json::get_array(inbox, "items");
  ASSERT_EQ(items.size(), 1u) << json::to_text(inbox);
  EXPECT_EQ(json::get_text(*json::get(items[0], "notice"), "t"), "relayed-on");
}

}  // namespace
}  // namespace corvane::test
