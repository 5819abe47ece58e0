/*
 * Serves one plain HTTP request per connection, with a small parser of its own. On the server's
 * thread, `answer` reads up to the blank line, splits the head into a `StubRequest`, reads the
 * body and asks `next_response` what to send. That call records the request before it picks an
 * answer, so a test that has received the answer also finds the request in `requests`. The queue,
 * the handler and the recorded requests are shared with the test's thread under `mutex_`.
 */
#include "tests/support/http_stub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <string>

namespace corvane::test {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A view into the caller's text, not a copy, so it lasts only as long as that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// `send` may take only part of the data, so the loop drops what went out and goes on with the
// rest. MSG_NOSIGNAL turns a closed connection into an error return; the SIGPIPE raised otherwise
// would by default end the test program.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the client hung up, for example after cutting a long body
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads more bytes onto `buffer`; false on end, error or the receive timeout.
bool read_more(int fd, std::string& buffer) {
  char chunk[16384];
  while (true) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

}  // namespace

std::optional<std::size_t> StubRequest::header_index(std::string_view name) const {
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (same_name(headers[i].first, name)) return i;
  }
  return std::nullopt;
}

std::optional<std::string> StubRequest::header(std::string_view name) const {
  if (auto i = header_index(name)) return headers[*i].second;
  return std::nullopt;
}

HttpStub::HttpStub() : server_(LoopbackServer::Kind::stream, "http stub") {
  server_.serve_connections([this](int connection) { answer(connection); });
}

HttpStub::~HttpStub() = default;

std::string HttpStub::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void HttpStub::queue(StubResponse response) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(response));
}

void HttpStub::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<StubRequest> HttpStub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// A queued answer is used up by one request, while the handler stays for later ones.
StubResponse HttpStub::next_response(const StubRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (!queued_.empty()) {
      StubResponse response = std::move(queued_.front());
      queued_.pop_front();
      return response;
    }
    // The handler is copied and then called after the lock is released, so it may itself call
    // `queue`, `set_handler` or `requests`. Under the lock those calls would deadlock, as the
    // mutex isn't recursive.
    handler = handler_;
  }
  if (!handler) return StubResponse{500, "the stub has no answer for this request", {}, {}};
  // A handler runs on the stub's thread, where an exception would end the whole test program
  // without a word from the test: it fails the running test with its text instead.
  try {
    return handler(request);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the stub's handler for " << request.method << " " << request.target
                  << " threw: " << e.what();
    return StubResponse{500, std::string("the stub's handler threw: ") + e.what(), {}, {}};
  }
}

void HttpStub::answer(int connection) {
  std::string buffer;
  std::size_t head_end;
  // A client that hangs up or goes silent before the blank line gets no answer and isn't recorded.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(connection, buffer)) return;
  }

  StubRequest request;
  std::string_view head(buffer.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  std::size_t space1 = request_line.find(' ');
  // With no first space, `space1 + 1` wraps round to 0 and this search finds nothing either, so
  // the check below catches both cases.
  std::size_t space2 = request_line.find(' ', space1 + 1);
  if (space1 == std::string_view::npos || space2 == std::string_view::npos) return;
  request.method = std::string(request_line.substr(0, space1));
  request.target = std::string(request_line.substr(space1 + 1, space2 - space1 - 1));
  // Each pass drops the line just read and its CRLF. For "GET / HTTP/1.1", CRLF, "Host: a",
  // `line_end` is 14, so 16 bytes go and "Host: a" is left. No further CRLF is found, so that line
  // is the last. A request without headers skips the loop.
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1))));
  }

  std::size_t length = 0;
  if (auto value = request.header("Content-Length")) length = std::stoul(*value);
  // A client that sends this header may hold its body back until it gets the interim answer, so
  // this must come before the body is read.
  if (auto expect = request.header("Expect"); expect && same_name(*expect, "100-continue")) {
    if (!send_all(connection, "HTTP/1.1 100 Continue\r\n\r\n")) return;
  }
  // The reads for the head may already have brought in part of the body. What follows the 4-byte
  // blank-line mark is kept as its start.
  std::string body = buffer.substr(head_end + 4);
  while (body.size() < length) {
    if (!read_more(connection, body)) return;
  }
  // Drops bytes received past the stated length; without a Content-Length the body is empty.
  request.body = body.substr(0, length);

  StubResponse response = next_response(request);
  // Raw bytes go out exactly as given, with no status line or length added, so a test can send a
  // broken answer.
  if (response.raw) {
    send_all(connection, *response.raw);
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " Stub\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (send_all(connection, out)) send_all(connection, response.body);
}

}  // namespace corvane::test
