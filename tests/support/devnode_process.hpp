// Runs kvex-devnode processes for tests. A node is started with
// `--zk <connect string> --index <i>`, is ready once it prints
// "ready <address>", and is killed when its object goes away, and also when
// the test process dies (PR_SET_PDEATHSIG), so a failing test leaves nothing
// running. The death signal follows the thread that started the node: start
// nodes from a thread that outlives them (the test's own thread).
//
// The binary: $KVEX_DEVNODE when set; else the path the build gives the
// devnode tests (KVEX_DEVNODE_PATH); else tools/devnode/kvex-devnode in the
// build tree of the running test program.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/zookeeper_server.hpp"

namespace kvex::testing {

inline std::string devnode_binary() {
  if (const char* env = std::getenv("KVEX_DEVNODE"); env && *env) return env;
#ifdef KVEX_DEVNODE_PATH
  return KVEX_DEVNODE_PATH;
#else
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (exe.parent_path().parent_path() / "tools" / "devnode" / "kvex-devnode").string();
#endif
}

class DevNodeProcess {
 public:
  DevNodeProcess() = default;
  DevNodeProcess(const DevNodeProcess&) = delete;
  DevNodeProcess& operator=(const DevNodeProcess&) = delete;
  ~DevNodeProcess() {
    kill();
    if (!log_.empty()) {
      std::error_code ec;
      std::filesystem::remove(log_, ec);
    }
  }

  // Starts the node; `wait_ready` must follow. Its standard error goes to a
  // temporary file (see `log()`).
  bool launch(const std::string& zk, int index, std::vector<std::string> extra = {}) {
    kill();
    address_.clear();
    out_.clear();
    if (log_.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "kvex-devnode-XXXXXX").string();
      const int fd = ::mkstemp(tmpl.data());
      if (fd < 0) return false;
      ::close(fd);
      log_ = tmpl;
    }
    std::vector<std::string> args = {devnode_binary(), "--zk", zk, "--index", std::to_string(index), "-vv"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    const std::string log = log_;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      return false;
    }
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(pipe_fds[1], 1);
      const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (err >= 0) ::dup2(err, 2);
      const int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    out_fd_ = pipe_fds[0];
    pid_ = pid;
    return true;
  }

  // Waits for the "ready <address>" line. False when the node exits or
  // stays silent past the limit.
  bool wait_ready(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (out_fd_ >= 0) {
      const auto nl = out_.find('\n');
      if (nl != std::string::npos) {
        const std::string line = out_.substr(0, nl);
        out_.erase(0, nl + 1);
        if (line.starts_with("ready ")) {
          address_ = line.substr(6);
          ::close(out_fd_);
          out_fd_ = -1;
          return true;
        }
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) {
        ::close(out_fd_);
        out_fd_ = -1;
        return false;
      }
      out_.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

  bool start(const std::string& zk, int index, std::vector<std::string> extra = {}) {
    return launch(zk, index, std::move(extra)) && wait_ready();
  }

  // "127.0.0.1:<port>", once ready.
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reap(status);
      return false;
    }
    return true;
  }

  // SIGTERM, as an operator stops a node: it closes its ZooKeeper session,
  // so its registration goes at once. Returns the exit status (-1 when it
  // had to be killed).
  int stop(std::chrono::seconds limit = std::chrono::seconds(10)) {
    if (pid_ <= 0) return exit_status_;
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!running()) return exit_status_;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill();
    return -1;
  }

  // SIGKILL: the node vanishes; its registration stays until its session expires.
  void kill() {
    if (out_fd_ >= 0) {
      ::close(out_fd_);
      out_fd_ = -1;
    }
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reap(status);
    exit_status_ = -1;
  }

  // The exit code of a node that ended by itself or by `stop`.
  int exit_status() const { return exit_status_; }
  std::string log() const { return log_.empty() ? std::string() : tail_of(log_, 6000); }
  // How many times the node has logged `text`, over all its launches (the
  // whole log, not only the tail that `log()` shows).
  std::size_t times_logged(std::string_view text) const {
    if (log_.empty() || text.empty()) return 0;
    std::ifstream in(log_, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
  }
  bool logged(std::string_view text) const { return times_logged(text) > 0; }

 private:
  void reap(int status) {
    pid_ = -1;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
  std::string address_;
  std::filesystem::path log_;
  int exit_status_ = -1;
};

}  // namespace kvex::testing
