// corvane-testserver: a local Quendary homeserver for tests and try-outs.
//
// Prints the server URL and then the admin token, one line each, flushed at once, and serves
// until SIGINT or SIGTERM. Log lines go to standard error.

#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "crypto/random.h"
#include "testserver/context.h"
#include "testserver/db.h"
#include "testserver/server.h"

namespace {

using namespace corvane;
using namespace corvane::testserver;

constexpr const char* usage = R"(usage: corvane-testserver [options]

A small Quendary homeserver for Corvane's tests and for trying Corvane on one machine.
This is a test and try-out server, not a production one: plain HTTP, no rate limits, and
test switches behind an admin token.

  --listen ADDR:PORT        address to listen on (default 127.0.0.1:0, a free loopback port)
  --name NAME               the server's name and handle domain (default hs1.test)
  --db FILE                 keep accounts in this SQLite file (default: in memory only)
  --peer NAME=URL           another instance that plays the foreign server NAME (repeatable)
  --registration open|invite
                            open: anyone may register (default); invite: a code from the
                            admin endpoint is needed
  --help                    this text

Standard output gets two lines: the server URL, then the admin token.
)";

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string name = "hs1.test";
  std::string db;
  std::map<std::string, std::string> peers;
  bool invite_only = false;
};

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "corvane-testserver: " << why << "\n" << usage;
  std::exit(2);
}

// A server name: lower-case letters, digits, "-" and ".", as a host name would be.
bool good_name(const std::string& name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return true;
}

Options parse_options(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::cout << usage;
      std::exit(0);
    }
    if (i + 1 >= args.size())
      fail(a == "--listen" || a == "--name" || a == "--db" || a == "--peer" || a == "--registration"
               ? a + " needs a value"
               : "unknown option " + a);
    const std::string& v = args[++i];
    if (a == "--listen") {
      const std::size_t colon = v.rfind(':');
      if (colon == std::string::npos) fail("--listen wants ADDR:PORT");
      std::string host = v.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      const std::string port = v.substr(colon + 1);
      if (host.empty() || port.empty() || port.size() > 5 ||
          port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
        fail("--listen wants ADDR:PORT");
      }
      o.host = host;
      o.port = static_cast<std::uint16_t>(std::stoul(port));
    } else if (a == "--name") {
      if (!good_name(v)) fail("--name wants a host name such as hs1.test");
      o.name = v;
    } else if (a == "--db") {
      if (v.empty()) fail("--db wants a file");
      o.db = v;
    } else if (a == "--peer") {
      const std::size_t eq = v.find('=');
      if (eq == std::string::npos) fail("--peer wants NAME=URL");
      const std::string name = v.substr(0, eq);
      std::string url = v.substr(eq + 1);
      while (!url.empty() && url.back() == '/') url.pop_back();
      if (!good_name(name) || !(url.starts_with("http://") || url.starts_with("https://"))) {
        fail("--peer wants NAME=URL with an http(s) URL");
      }
      o.peers[name] = url;
    } else if (a == "--registration") {
      if (v != "open" && v != "invite") fail("--registration is open or invite");
      o.invite_only = v == "invite";
    } else {
      fail("unknown option " + a);
    }
  }
  if (o.peers.contains(o.name)) fail("a peer can't have this server's own name");
  return o;
}

gboolean on_signal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  // A client that goes away mid-answer must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    Db db(options.db);
    Server server(options.host, options.port);
    Config config;
    config.name = options.name;
    config.handles = options.name;
    config.url = server.url();
    config.invite_only = options.invite_only;
    config.peers = options.peers;
    config.admin_token = json::base64url(crypto::random_bytes(24));
    Context context(config, db);
    server.start(context);

    std::cout << config.url << "\n" << config.admin_token << std::endl;

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGINT, on_signal, loop);
    g_unix_signal_add(SIGTERM, on_signal, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
  } catch (const std::exception& e) {
    std::cerr << "corvane-testserver: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
