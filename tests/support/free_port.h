// A loopback port for a server that other processes must know before it starts.
//
// A port the kernel hands out by itself (a bind to port 0) lies in its ephemeral range, from
// which every outgoing connection and datagram socket also takes its source port: on a busy
// machine one of them can take the port between the choice and the server's bind. So the port
// is drawn below that range, where the kernel gives nothing out unasked, and checked free.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>

namespace corvane::test {

// `type` is SOCK_STREAM or SOCK_DGRAM. Throws std::runtime_error when no port is free.
inline std::uint16_t free_loopback_port(int type = SOCK_STREAM) {
  int ephemeral_low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  if (range >> low >> high && low > 0) ephemeral_low = low;
  constexpr int first = 10000;
  if (ephemeral_low - first < 1000)
    throw std::runtime_error("no port range below the ephemeral one");
  static thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> port_in(first, ephemeral_low - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = port_in(pick);
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return static_cast<std::uint16_t>(port);
  }
  throw std::runtime_error("no free loopback port");
}

}  // namespace corvane::test
