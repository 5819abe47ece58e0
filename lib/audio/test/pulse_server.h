// A PulseAudio server of the tests' own: a daemon with a runtime, home and state folder in a
// fresh temporary directory (so it never meets the user's session), anonymous access on its
// own unix socket, and the null sinks the test asks for. Started for a test, killed with it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace audio::test {

inline bool wait_until(const auto& condition,
                       std::chrono::seconds deadline = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class PulseServer {
 public:
  struct Sink {
    std::string name;
    std::string description;
    std::string arguments;  // module arguments such as "rate=48000 channels=1 format=float32le"
  };

  // `default_sink` (a sink name) becomes the server's default sink and its monitor the
  // default source.
  PulseServer(const std::vector<Sink>& sinks, const std::string& default_sink) {
    char pattern[] = "/tmp/audio-pulse-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    socket_ = dir_ + "/native";
    std::ofstream pa(dir_ + "/server.pa");
    for (const auto& s : sinks) {
      pa << "load-module module-null-sink sink_name=" << s.name
         << " sink_properties=\"device.description='" << s.description << "'\" " << s.arguments
         << "\n";
    }
    if (!default_sink.empty()) {
      pa << "set-default-sink " << default_sink << "\n";
      pa << "set-default-source " << default_sink << ".monitor\n";
    }
    // The socket comes last: once it answers, the sinks and the defaults are there, however
    // slowly a loaded machine runs the script.
    pa << "load-module module-native-protocol-unix socket=" << socket_ << " auth-anonymous=1\n";
    pa.close();

    std::vector<std::string> env = {"HOME=" + dir_,
                                    "XDG_RUNTIME_DIR=" + dir_,
                                    "PULSE_RUNTIME_PATH=" + dir_,
                                    "PULSE_STATE_PATH=" + dir_,
                                    "XDG_CONFIG_HOME=" + dir_,
                                    "PATH=/usr/bin:/bin"};
    // Neither idleness nor the machine's CPU load ends the server, whatever the system's
    // daemon.conf says: only the test does.
    std::vector<std::string> args = {PULSEAUDIO,           "-n",
                                     "--daemonize=no",     "--exit-idle-time=-1",
                                     "--no-cpu-limit=yes", "--disable-shm=yes",
                                     "--use-pid-file=no",  "--system=no",
                                     "--log-level=error",  "-F",
                                     dir_ + "/server.pa"};
    pid_ = spawn(args, env);
    if (!wait_until([&] { return answers() || exited(); }) || exited()) {
      stop();
      throw std::runtime_error("the test pulseaudio server didn't come up");
    }
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;
  ~PulseServer() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string server() const { return "unix:" + socket_; }
  // The folder that holds the socket "native".
  const std::string& dir() const { return dir_; }

  // Loads a module through pactl and gives its index.
  int load_module(const std::string& args) const {
    std::string out = pactl("load-module " + args);
    return std::stoi(out);
  }
  void unload_module(int index) const { pactl("unload-module " + std::to_string(index)); }
  // What programs that ask for the default microphone get.
  void set_default_source(const std::string& name) const { pactl("set-default-source " + name); }
  // Scales what the playback stream `input` (the server's index) plays by the linear `factor`.
  void set_sink_input_volume(int input, double factor) const {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", factor);
    pactl("set-sink-input-volume " + std::to_string(input) + " " + text);
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  static pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
      throw std::runtime_error("can't start pulseaudio");
    }
    return pid;
  }

  bool exited() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return pid_ <= 0;
  }

  bool answers() const {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (socket_.size() >= sizeof a.sun_path) {
      close(fd);
      return false;
    }
    socket_.copy(a.sun_path, socket_.size());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  std::string pactl(const std::string& command) const {
    std::string line = "HOME=" + dir_ + " XDG_CONFIG_HOME=" + dir_ + " pactl -s " + server() + " " +
                       command + " 2>&1";
    FILE* p = popen(line.c_str(), "r");
    if (!p) throw std::runtime_error("can't run pactl");
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    if (pclose(p) != 0) throw std::runtime_error("pactl " + command + ": " + out);
    return out;
  }

  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace audio::test
