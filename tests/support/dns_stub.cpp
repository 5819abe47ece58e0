/*
 * Answers DNS queries over UDP from a table of TXT records, building the reply bytes by hand. The
 * constructor hands `answer` to the server, whose thread then runs it for each datagram: it parses
 * the question, records the name, looks it up and sends back one reply. The table and the list of
 * names are shared with the test's thread, so both are touched only under `mutex_`. Names are
 * lowered on storing and on lookup, while the recorded name keeps the spelling it arrived with.
 */
#include "tests/support/dns_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

namespace corvane::test {

namespace {

constexpr std::uint16_t type_txt = 16;
constexpr std::uint16_t class_in = 1;
constexpr std::uint8_t rcode_format_error = 1;
constexpr std::uint8_t rcode_name_error = 3;  // NXDOMAIN

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Writes the high byte first, the network order that DNS uses: 0xC00C goes out as C0, 0C.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

// The caller must make sure that `at + 1` lies inside `in`. The bytes go through an unsigned type
// because a plain char may be signed, and a byte from 0x80 up would then spread ones over the high
// half.
std::uint16_t get16(const std::string& in, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(in[at]) << 8) |
                                    static_cast<std::uint8_t>(in[at + 1]));
}

// The question of a query: its name in dotted form (no trailing dot), its type and class, and
// where the question section ends. Queries carry no compression pointers, so none are read.
struct Question {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::size_t end = 0;
};

// Walks the length-prefixed labels that follow the 12-byte header. For the bytes 3 "abc" 2 "de" 0
// the name becomes "abc.de" and `at` ends at 20, so the type is read at 20, the class at 22, and
// `end` is 24.
std::optional<Question> read_question(const std::string& message) {
  if (message.size() < 12 || get16(message, 4) != 1) return std::nullopt;  // QDCOUNT
  Question q;
  std::size_t at = 12;
  while (true) {
    if (at >= message.size()) return std::nullopt;
    const auto length = static_cast<std::uint8_t>(message[at++]);
    if (length == 0) break;
    // A label holds at most 63 bytes. The same test turns away a compression pointer, whose first
    // byte is at least 0xC0.
    if (length > 63 || at + length > message.size()) return std::nullopt;
    if (!q.name.empty()) q.name.push_back('.');
    q.name.append(message, at, length);
    at += length;
  }
  if (at + 4 > message.size()) return std::nullopt;
  q.type = get16(message, at);
  q.klass = get16(message, at + 2);
  q.end = at + 4;
  return q;
}

// The answer's header: the query's ID, opcode and recursion wish; an authoritative response
// that also offers recursion, so resolvers accept it as final.
std::string header(const std::string& query, std::uint8_t rcode, std::uint16_t questions,
                   std::uint16_t answers) {
  std::string out;
  out.append(query, 0, 2);
  const auto flags = static_cast<std::uint8_t>(query[2]);
  // 0x80 marks a response, 0x78 keeps the opcode, 0x04 is the authoritative bit and 0x01 the
  // recursion wish. A plain query with flags 0x01 thus gets 0x85.
  out.push_back(static_cast<char>(0x80 | (flags & 0x78) | 0x04 | (flags & 0x01)));
  out.push_back(static_cast<char>(0x80 | rcode));
  put16(out, questions);
  put16(out, answers);
  put16(out, 0);  // NSCOUNT
  put16(out, 0);  // ARCOUNT
  return out;
}

}  // namespace

DnsStub::DnsStub() : server_(LoopbackServer::Kind::datagram, "dns stub") {
  server_.start([this](int socket) { answer(socket); });
}

DnsStub::~DnsStub() = default;

std::string DnsStub::server() const { return "127.0.0.1:" + std::to_string(port()); }

void DnsStub::set_records(const std::string& name, std::vector<TxtRecord> records) {
  std::lock_guard lock(mutex_);
  records_[lower(name)] = std::move(records);
}

std::vector<std::string> DnsStub::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

void DnsStub::answer(int socket) {
  char buffer[4096];
  sockaddr_in peer{};
  socklen_t peer_length = sizeof peer;
  const ssize_t n = ::recvfrom(socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer),
                               &peer_length);
  // Also covers a failed receive, where `n` is -1.
  if (n < 12) return;  // too short to answer even with an error
  const std::string query(buffer, static_cast<std::size_t>(n));
  if (static_cast<std::uint8_t>(query[2]) & 0x80) return;  // a response, not a query

  std::string reply;
  const std::optional<Question> question = read_question(query);
  if (!question) {
    reply = header(query, rcode_format_error, 0, 0);
  } else {
    // Stays empty for a name not listed, which differs from a listed name with an empty list: the
    // first gives NXDOMAIN, the second a success without answers.
    std::optional<std::vector<TxtRecord>> records;
    {
      // The records are copied out under the lock, so the reply is built and sent without holding
      // up the test's thread.
      std::lock_guard lock(mutex_);
      queries_.push_back(question->name);
      if (auto it = records_.find(lower(question->name)); it != records_.end()) {
        records = it->second;
      }
    }
    if (!records) {
      reply = header(query, rcode_name_error, 1, 0);
      reply.append(query, 12, question->end - 12);
    } else {
      const bool txt = question->type == type_txt && question->klass == class_in;
      const auto count = static_cast<std::uint16_t>(txt ? records->size() : 0);
      reply = header(query, 0, 1, count);
      // Copies the question section only. Anything the query carried after it is dropped, which
      // fits the zero counts in the header.
      reply.append(query, 12, question->end - 12);
      for (std::size_t i = 0; i < count; ++i) {
        // Each string goes in behind its length byte: "abc" and "de" give 7 bytes. The data is put
        // together first because its size must precede it in the reply.
        std::string data;
        for (const std::string& part : (*records)[i]) {
          data.push_back(static_cast<char>(part.size()));
          data += part;
        }
        put16(reply, 0xC00C);  // the name: a pointer to the question's name
        put16(reply, type_txt);
        put16(reply, class_in);
        put32(reply, 60);  // TTL
        put16(reply, static_cast<std::uint16_t>(data.size()));
        reply += data;
      }
    }
  }
  ::sendto(socket, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_length);
}

}  // namespace corvane::test
