// Runs tests/support/zk_tree.py (kazoo) to arrange or read a ZooKeeper tree
// with a client that is not ours.
//
// Environment (optional):
//   KVEX_PYTHON      the interpreter with kazoo (default: "python3" on PATH)
//   KVEX_ZK_SCRIPT   the script (default: zk_tree.py beside this header)
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/zookeeper_server.hpp"

namespace kvex::testing {

struct TreeResult {
  bool ok = false;
  nlohmann::json results;  // one per operation
  std::string error;       // the script's message when it failed
};

// Runs the operations (a JSON list, see zk_tree.py) against `hosts`.
inline TreeResult zk_tree(const std::string& hosts, const nlohmann::json& ops) {
  const std::string python = find_program(env_or("KVEX_PYTHON", "python3"));
  const std::string script =
      env_or("KVEX_ZK_SCRIPT", (std::filesystem::path(__FILE__).parent_path() / "zk_tree.py").string());
  const std::string input = ops.dump();

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe(in_pipe) || ::pipe(out_pipe) || ::pipe(err_pipe)) return {false, {}, "pipe failed"};
  std::string py = python, sc = script, h = hosts;
  char* argv[] = {py.data(), sc.data(), h.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) return {false, {}, "fork failed"};
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The input is small: it fits the pipe before the script reads it.
  (void)!::write(in_pipe[1], input.data(), input.size());
  ::close(in_pipe[1]);
  auto slurp = [](int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return s;
  };
  // stderr is read after stdout; the script writes little to either.
  const std::string out = slurp(out_pipe[0]);
  const std::string err = slurp(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {false, {}, "zk_tree.py failed (status " + std::to_string(status) + "): " + err};
  auto parsed = nlohmann::json::parse(out, nullptr, false);
  if (parsed.is_discarded()) return {false, {}, "zk_tree.py printed no JSON: " + out};
  return {true, std::move(parsed), {}};
}

}  // namespace kvex::testing
