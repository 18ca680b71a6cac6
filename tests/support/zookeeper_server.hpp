// Starts real ZooKeeper servers on free loopback ports for tests: one
// standalone server, or a three-server ensemble. Each server is a JVM child
// process with its own temporary directory; it is killed when its object
// goes away, and also when the test process dies (PR_SET_PDEATHSIG), so a
// failing or crashing test leaves nothing running.
//
// Environment (all optional):
//   KVEX_JAVA          the java binary (default: "java" on PATH)
//   KVEX_ZK_CLASSPATH  class path of the server (default: Debian's zookeeper package)
//   KVEX_ZK_KEEP_LOGS  when set, the temporary directories (with server.log) are kept
//   KVEX_ZK_NETTY_CLASSPATH  Netty, which servers that speak TLS need
//                      (default: Debian's netty jars)
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kvex::testing {

inline std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Resolves a program name through PATH; absolute or relative paths stay.
inline std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::stringstream path(env_or("PATH", "/usr/bin:/bin"));
  std::string dir;
  while (std::getline(path, dir, ':')) {
    auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return name;
}

// A loopback port nobody listens on right now.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// True when a ZooKeeper server on 127.0.0.1:port grants a session: the
// server answers "ruok" before it accepts sessions, so that is not enough.
// The probe session is closed again at once.
inline bool session_handshake_works(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // A ConnectRequest for a new session with a 4 s timeout.
    std::uint8_t req[49] = {0, 0, 0, 45};
    req[4 + 14] = 0x0f;
    req[4 + 15] = 0xa0;
    req[4 + 27] = 16;  // password length
    if (::send(fd, req, sizeof req, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req)) {
      std::uint8_t resp[41];
      std::size_t got = 0;
      while (got < sizeof resp) {
        const ssize_t n = ::recv(fd, resp + got, sizeof resp - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      // The negotiated timeout (bytes 8..11 after the length) is 0 when refused.
      ok = got >= 16 && (resp[8] | resp[9] | resp[10] | resp[11]) != 0;
      if (ok) {
        const std::uint8_t close_session[12] = {0, 0, 0, 8, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xf5};
        ::send(fd, close_session, sizeof close_session, MSG_NOSIGNAL);
        std::uint8_t sink[64];
        ::recv(fd, sink, sizeof sink, 0);
      }
    }
  }
  ::close(fd);
  return ok;
}

// One ZooKeeper JVM.
class ZooKeeperProcess {
 public:
  ZooKeeperProcess() = default;
  ZooKeeperProcess(const ZooKeeperProcess&) = delete;
  ZooKeeperProcess& operator=(const ZooKeeperProcess&) = delete;
  ~ZooKeeperProcess() { kill(); }

  // Launches `main_class config` with its output in log_file.
  bool launch(const std::string& main_class, const std::filesystem::path& config, const std::filesystem::path& log4j,
              const std::filesystem::path& log_file, bool netty = false) {
    kill();
    const std::string java = find_program(env_or("KVEX_JAVA", "java"));
    std::string classpath =
        env_or("KVEX_ZK_CLASSPATH",
               "/usr/share/java/zookeeper.jar:/usr/share/java/slf4j-log4j12.jar:/usr/share/java/log4j-1.2.jar");
    if (netty)
      classpath += ":" + env_or("KVEX_ZK_NETTY_CLASSPATH",
                                "/usr/share/java/netty-buffer.jar:/usr/share/java/netty-codec.jar:"
                                "/usr/share/java/netty-common.jar:/usr/share/java/netty-handler.jar:"
                                "/usr/share/java/netty-resolver.jar:/usr/share/java/netty-transport.jar");
    std::vector<std::string> args = {java,
                                     "-Xms32m",
                                     "-Xmx160m",
                                     "-XX:+UseSerialGC",
                                     "-XX:TieredStopAtLevel=1",
                                     "-Djava.net.preferIPv4Stack=true",
                                     "-Dzookeeper.admin.enableServer=false",
                                     "-Dlog4j.configuration=file:" + log4j.string(),
                                     "-cp",
                                     classpath,
                                     main_class,
                                     config.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = log_file.string();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      const int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    pid_ = pid;
    return true;
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Freezes and thaws the JVM: the kernel still accepts connections, but
  // nothing answers.
  void pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

 private:
  pid_t pid_ = -1;
};

inline std::filesystem::path make_temp_dir(const char* prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;
}

inline void write_file(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

inline std::string tail_of(const std::filesystem::path& p, std::size_t max = 4000) {
  std::ifstream in(p);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.size() > max ? all.substr(all.size() - max) : all;
}

inline constexpr const char* kLog4j =
    "log4j.rootLogger=WARN, CONSOLE\n"
    "log4j.appender.CONSOLE=org.apache.log4j.ConsoleAppender\n"
    "log4j.appender.CONSOLE.layout=org.apache.log4j.PatternLayout\n"
    "log4j.appender.CONSOLE.layout.ConversionPattern=%d{ISO8601} %-5p [%t] %c{1} - %m%n\n";

struct ZooKeeperOptions {
  int tick_ms = 200;       // sessions may be as short as 2 ticks
  int max_session_ms = 0;  // 0: the server's default, 20 ticks
  // A directory with server.pem (the server's key and certificate) and
  // ca.pem (what it trusts for client certificates): the server then also
  // listens for TLS, on a port of its own. `tls_client_auth` is ZooKeeper's
  // ssl.clientAuth: "none", "want" or "need".
  std::string tls_dir;
  std::string tls_client_auth = "none";
};

// The lines that make a server listen for TLS on `secure_port`.
inline std::string tls_config(const ZooKeeperOptions& o, std::uint16_t secure_port) {
  if (o.tls_dir.empty()) return "";
  const std::filesystem::path d(o.tls_dir);
  return "secureClientPort=" + std::to_string(secure_port) +
         "\n"
         "secureClientPortAddress=127.0.0.1\n"
         "serverCnxnFactory=org.apache.zookeeper.server.NettyServerCnxnFactory\n"
         "ssl.keyStore.location=" +
         (d / "server.pem").string() +
         "\n"
         "ssl.keyStore.type=PEM\n"
         "ssl.trustStore.location=" +
         (d / "ca.pem").string() +
         "\n"
         "ssl.trustStore.type=PEM\n"
         "ssl.clientAuth=" +
         o.tls_client_auth + "\n";
}

inline std::string common_config(const ZooKeeperOptions& o, const std::filesystem::path& data, std::uint16_t port) {
  std::string cfg = "tickTime=" + std::to_string(o.tick_ms) + "\n" + "dataDir=" + data.string() + "\n" +
                    "clientPort=" + std::to_string(port) + "\n" +
                    "clientPortAddress=127.0.0.1\n"
                    "admin.enableServer=false\n"
                    "maxClientCnxns=0\n"
                    "forceSync=no\n"
                    "preAllocSize=1024\n";
  if (o.max_session_ms > 0) cfg += "maxSessionTimeout=" + std::to_string(o.max_session_ms) + "\n";
  return cfg;
}

// A standalone server.
class ZooKeeperServer {
 public:
  explicit ZooKeeperServer(ZooKeeperOptions options = {}) : options_(options) {
    dir_ = make_temp_dir("kvex-zk-");
    std::filesystem::create_directories(dir_ / "data");
    write_file(dir_ / "log4j.properties", kLog4j);
    port_ = free_port();
    if (!options_.tls_dir.empty()) secure_port_ = free_port();
    write_file(dir_ / "zoo.cfg", common_config(options_, dir_ / "data", port_) + tls_config(options_, secure_port_));
    start();
  }
  ~ZooKeeperServer() {
    process_.kill();
    if (!std::getenv("KVEX_ZK_KEEP_LOGS")) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  ZooKeeperServer(const ZooKeeperServer&) = delete;
  ZooKeeperServer& operator=(const ZooKeeperServer&) = delete;

  // Starts (or restarts, keeping its data) the server and waits until it
  // grants sessions. False, with `log()` telling why, when it does not.
  bool start(std::chrono::seconds limit = std::chrono::seconds(60)) {
    ready_ = process_.launch("org.apache.zookeeper.server.ZooKeeperServerMain", dir_ / "zoo.cfg",
                             dir_ / "log4j.properties", dir_ / "server.log", !options_.tls_dir.empty()) &&
             wait_ready(limit);
    return ready_;
  }
  void stop() { process_.kill(); }
  void pause() { process_.pause(); }
  void resume() { process_.resume(); }

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The TLS port (with tls_dir), as "tcp+tls://host:port".
  std::uint16_t secure_port() const { return secure_port_; }
  std::string tls_address(const std::string& host = "localhost") const {
    return "tcp+tls://" + host + ":" + std::to_string(secure_port_);
  }
  std::string log() const { return tail_of(dir_ / "server.log"); }

 private:
  bool wait_ready(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!process_.running()) return false;
      if (session_handshake_works(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  ZooKeeperOptions options_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::uint16_t secure_port_ = 0;
  ZooKeeperProcess process_;
  bool ready_ = false;
};

// Three servers forming one ensemble on loopback.
class ZooKeeperEnsemble {
 public:
  static constexpr std::size_t kSize = 3;

  explicit ZooKeeperEnsemble(ZooKeeperOptions options = {}) : options_(options) {
    dir_ = make_temp_dir("kvex-zk-ensemble-");
    write_file(dir_ / "log4j.properties", kLog4j);
    std::string servers;
    for (std::size_t i = 0; i < kSize; ++i) {
      client_ports_[i] = free_port();
      if (!options_.tls_dir.empty()) secure_ports_[i] = free_port();
      servers += "server." + std::to_string(i + 1) + "=127.0.0.1:" + std::to_string(free_port()) + ":" +
                 std::to_string(free_port()) + "\n";
    }
    for (std::size_t i = 0; i < kSize; ++i) {
      const auto d = dir_ / ("s" + std::to_string(i + 1));
      std::filesystem::create_directories(d / "data");
      write_file(d / "data" / "myid", std::to_string(i + 1) + "\n");
      write_file(d / "zoo.cfg", common_config(options_, d / "data", client_ports_[i]) +
                                    tls_config(options_, secure_ports_[i]) +
                                    "initLimit=50\nsyncLimit=25\ncnxTimeout=1000\n" + servers);
    }
    for (std::size_t i = 0; i < kSize; ++i) launch(i);
    ready_ = true;
    for (std::size_t i = 0; i < kSize; ++i) ready_ = ready_ && wait_ready(i, std::chrono::seconds(90));
  }
  ~ZooKeeperEnsemble() {
    for (auto& p : processes_) p.kill();
    if (!std::getenv("KVEX_ZK_KEEP_LOGS")) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  bool ready() const { return ready_; }
  void stop(std::size_t i) { processes_[i].kill(); }
  bool start(std::size_t i) {
    launch(i);
    return wait_ready(i, std::chrono::seconds(90));
  }
  std::uint16_t port(std::size_t i) const { return client_ports_[i]; }
  std::string connect_string() const {
    std::string out;
    for (std::size_t i = 0; i < kSize; ++i)
      out += (i ? ",127.0.0.1:" : "127.0.0.1:") + std::to_string(client_ports_[i]);
    return out;
  }
  // Every server's TLS port (with tls_dir), as "tcp+tls://localhost:port,...".
  std::string tls_connect_string() const {
    std::string out;
    for (std::size_t i = 0; i < kSize; ++i)
      out += (i ? ",tcp+tls://localhost:" : "tcp+tls://localhost:") + std::to_string(secure_ports_[i]);
    return out;
  }
  std::string log(std::size_t i) const { return tail_of(dir_ / ("s" + std::to_string(i + 1)) / "server.log"); }

 private:
  void launch(std::size_t i) {
    const auto d = dir_ / ("s" + std::to_string(i + 1));
    processes_[i].launch("org.apache.zookeeper.server.quorum.QuorumPeerMain", d / "zoo.cfg", dir_ / "log4j.properties",
                         d / "server.log", !options_.tls_dir.empty());
  }
  bool wait_ready(std::size_t i, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!processes_[i].running()) return false;
      if (session_handshake_works(client_ports_[i])) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  ZooKeeperOptions options_;
  std::filesystem::path dir_;
  std::uint16_t client_ports_[kSize] = {};
  std::uint16_t secure_ports_[kSize] = {};
  ZooKeeperProcess processes_[kSize];
  bool ready_ = false;
};

}  // namespace kvex::testing
