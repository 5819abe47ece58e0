// corvane-testserver's connections: bodies over an endpoint's limit refused from their headers
// without being read, many clients arriving at once, connections the client closes released,
// and requests that libsoup itself refuses answered with the protocol's refusal body.
//
// Some requests here are made on raw loopback sockets, because they are ones the core's client
// never makes (headers without the body they announce, a path with a bad escape).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/api/api.h"
#include "tests/testserver/support/running_server.h"
#include "tests/testserver/support/test_account.h"

namespace corvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// How long a raw request waits for its answer before the test gives up on it. It only keeps a
// broken server from hanging the test; a working one answers long before.
constexpr auto answer_deadline = std::chrono::seconds(20);

constexpr std::uint64_t mib = 1u << 20;

struct RawAnswer {
  int status = 0;  // 0: no (whole) answer before the deadline
  std::string body;
};

// One loopback connection of the test's own.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False once the server no longer takes what is sent.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Whether something (an answer) waits to be read.
  bool readable() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Reads one answer with a Content-Length body.
  RawAnswer read_answer() {
    const auto deadline = Clock::now() + answer_deadline;
    std::string data;
    std::size_t header_end = std::string::npos;
    std::size_t length = 0;
    while (true) {
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          length = content_length(data.substr(0, header_end));
          header_end += 4;
        }
      }
      if (header_end != std::string::npos && data.size() >= header_end + length) break;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return {};
      data.append(buffer, static_cast<std::size_t>(n));
    }
    RawAnswer answer;
    if (data.starts_with("HTTP/1.1 ") && data.size() > 12)
      answer.status = std::stoi(data.substr(9, 3));
    answer.body = data.substr(header_end, length);
    return answer;
  }

 private:
  static std::size_t content_length(const std::string& headers) {
    std::string lower;
    for (char c : headers)
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    const std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoul(lower.substr(at + 17));
  }

  int fd_;
};

std::string error_code(const std::string& body) {
  try {
    return json::get_text(json::parse(std::span<const std::uint8_t>(
                              reinterpret_cast<const std::uint8_t*>(body.data()), body.size())),
                          "error");
  } catch (const Error&) {
    return "(not a refusal: \"" + body + "\")";
  }
}

// Resident memory of a process, in bytes.
std::uint64_t resident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  throw std::runtime_error("no VmRSS for the server");
}

std::size_t open_files(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

std::string headers(std::string_view method, std::string_view path, std::string_view type,
                    std::string_view extra = "") {
  return std::string(method) + " " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + std::string(type) + "\r\n" +
         std::string(extra) + "\r\n";
}

TEST(ConnectionsTest, BodiesOverTheLimitAreRefusedFromTheirHeaders) {
  RunningServer server;
  struct Case {
    const char* name;
    const char* path;
    const char* type;
    std::uint64_t announced;
    bool expect_continue = false;
  };
  const Case cases[] = {
      {"a 200 MiB blob", "/client/v1/media/upload", "application/octet-stream", 200 * mib},
      {"a blob a byte over 64 MiB and its tag", "/client/v1/media/upload",
       "application/octet-stream", 64 * mib + 17},
      {"a picture a byte over 1,000,000", "/client/v1/media/upload-public", "image/png", 1'000'001},
      {"a 200 MiB registration", "/client/v1/register", "application/quendary+json", 200 * mib},
      {"a send a byte over 64 MiB", "/client/v1/send", "application/quendary+json", 64 * mib + 1},
      {"account data a byte over 2 MiB", "/client/v1/account/data", "application/quendary+json",
       2 * mib + 1},
      {"200 MiB for no endpoint", "/client/v1/nowhere", "application/quendary+json", 200 * mib},
      {"a 200 MiB test switch", "/admin/inject", "application/quendary+json", 200 * mib},
      {"a 200 MiB blob waiting for 100-continue", "/client/v1/media/upload",
       "application/octet-stream", 200 * mib, true},
  };
  const std::uint64_t before = resident(server.pid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server.port());
    // Only the headers: the body they announce never comes.
    ASSERT_TRUE(
        connection.send(headers("POST", c.path, c.type,
                                "Content-Length: " + std::to_string(c.announced) + "\r\n" +
                                    (c.expect_continue ? "Expect: 100-continue\r\n" : ""))));
    const RawAnswer answer = connection.read_answer();
    ASSERT_EQ(answer.status, 413) << "no refusal before the body";
    EXPECT_EQ(error_code(answer.body), "too-large");
  }
  // Nothing was buffered for the announced bodies; the margin is far above anything the
  // answers themselves take.
  EXPECT_LT(resident(server.pid()), before + 32 * mib);
}

TEST(ConnectionsTest, ABodyWithoutLengthIsCutAtTheLimit) {
  RunningServer server;
  const std::uint64_t before = resident(server.pid());
  RawConnection connection(server.port());
  ASSERT_TRUE(connection.send(headers("POST", "/client/v1/register", "application/quendary+json",
                                      "Transfer-Encoding: chunked\r\n")));
  // Up to 64 MiB in 64 KiB chunks, until the server answers.
  const std::string data(64 * 1024, ' ');
  const std::string chunk = "10000\r\n" + data + "\r\n";
  bool sending = true;
  for (int i = 0; i < 1024 && sending && !connection.readable(); ++i)
    sending = connection.send(chunk);
  if (sending && !connection.readable()) connection.send("0\r\n\r\n");
  const RawAnswer answer = connection.read_answer();
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(error_code(answer.body), "too-large");
  EXPECT_LT(resident(server.pid()), before + 32 * mib);
}

TEST(ConnectionsTest, BodiesUpToTheLimitAreTaken) {
  RunningServer server;
  TestAccount ann = register_account(server, "ann");
  struct Case {
    const char* name;
    const char* path;
    const char* type;
    std::size_t size;
    int status;
  };
  const Case cases[] = {
      {"a picture of 1,000,000 bytes", "media/upload-public", "image/png", 1'000'000, 200},
      {"a picture a byte longer", "media/upload-public", "image/png", 1'000'001, 413},
      // Read and found not to be JSON, rather than refused for its size.
      {"1 MiB to a JSON endpoint", "register", "application/quendary+json", mib, 400},
      {"a byte more", "register", "application/quendary+json", mib + 1, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes body(c.size, 'x');
    const api::HttpResponse answer = api::http_send(
        "POST", server.client_base() + c.path,
        {{"Authorization", "Bearer " + *ann.api.token()}, {"Content-Type", c.type}}, body);
    EXPECT_EQ(answer.status, c.status);
  }
}

// Lets a stopped server run again, whatever the test does.
struct Resume {
  pid_t pid;
  ~Resume() { ::kill(pid, SIGCONT); }
};

TEST(ConnectionsTest, AHundredClientsConnectingAtOnceAllGetAnswers) {
  RunningServer server;
  constexpr std::size_t clients = 100;
  // While the server is stopped the kernel alone takes the connections, as many as the
  // listening socket's backlog holds; they all wait for the server to accept them.
  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  Resume resume{server.pid()};
  std::vector<int> sockets;
  std::unique_ptr<void, void (*)(void*)> closer(&sockets, [](void* p) {
    for (int fd : *static_cast<std::vector<int>*>(p)) ::close(fd);
  });
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(server.port());
  for (std::size_t i = 0; i < clients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockets.push_back(fd);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
  }
  // A connection the backlog has no room for is dropped and never completes while the server
  // is stopped; the deadline only keeps that case from hanging the test.
  const auto deadline = Clock::now() + answer_deadline;
  std::vector<bool> connected(clients, false);
  std::size_t count = 0;
  while (count < clients && Clock::now() < deadline) {
    std::vector<pollfd> waiting;
    for (std::size_t i = 0; i < clients; ++i) {
      if (!connected[i]) waiting.push_back({sockets[i], POLLOUT, 0});
    }
    if (::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    for (const pollfd& p : waiting) {
      if (!(p.revents & POLLOUT)) continue;
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &size);
      ASSERT_EQ(error, 0);
      const auto at = std::find(sockets.begin(), sockets.end(), p.fd) - sockets.begin();
      connected[static_cast<std::size_t>(at)] = true;
      ++count;
    }
  }
  ASSERT_EQ(count, clients) << "connections were dropped while the server was busy";
  const std::string request =
      "GET /.well-known/quendary/server HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int fd : sockets) {
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);

  std::size_t answered = 0;
  std::vector<std::string> got(clients);
  std::vector<bool> done(clients, false);
  const auto read_deadline = Clock::now() + answer_deadline;
  while (answered < clients && Clock::now() < read_deadline) {
    std::vector<pollfd> waiting;
    for (std::size_t i = 0; i < clients; ++i) {
      if (!done[i]) waiting.push_back({sockets[i], POLLIN, 0});
    }
    if (::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    for (const pollfd& p : waiting) {
      if (!p.revents) continue;
      const auto i = static_cast<std::size_t>(std::find(sockets.begin(), sockets.end(), p.fd) -
                                              sockets.begin());
      char buffer[4096];
      const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        got[i].append(buffer, static_cast<std::size_t>(n));
      } else {
        // Each answer ends its connection.
        done[i] = true;
        ++answered;
      }
    }
  }
  EXPECT_EQ(answered, clients);
  for (std::size_t i = 0; i < clients; ++i) {
    EXPECT_TRUE(got[i].starts_with("HTTP/1.1 200 ")) << "client " << i << ": " << got[i];
  }
}

TEST(ConnectionsTest, ConnectionsTheClientClosesAreReleased) {
  // The client opens a connection for each request and closes it after the answer; under a
  // limit of 256 open files, a server that kept them would stop answering long before the end.
  RunningServer server({}, 256);
  const std::size_t at_start = open_files(server.pid());
  const std::string url = server.url() + "/.well-known/quendary/server";
  for (int i = 0; i < 3000; ++i) {
    const api::HttpResponse answer = api::http_send("GET", url, {});
    ASSERT_EQ(answer.status, 200) << "request " << i;
  }
  // At most the last connection may still be on its way out.
  EXPECT_LE(open_files(server.pid()), at_start + 4);
}

TEST(ConnectionsTest, RequestsLibsoupRefusesGetTheRefusalBody) {
  RunningServer server;
  // Addresses that libsoup refuses before any handler sees them.
  for (const char* path :
       {"/client/v1/chain/%zz", "/client/v1/chain/ab%", "/client/v1/chain/%00"}) {
    SCOPED_TRACE(path);
    RawConnection connection(server.port());
    ASSERT_TRUE(
        connection.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const RawAnswer answer = connection.read_answer();
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(error_code(answer.body), "bad-request");
  }
}

}  // namespace
}  // namespace corvane::test
