// A throwaway set of certificates for TLS tests, made with the openssl
// command in a temporary directory: a CA (ca.pem), a server key and
// certificate for "localhost" only, signed by it (server.pem, both in one
// file, as ZooKeeper's PEM key store reads them), a client certificate and
// key signed by it (client.crt, client.key), and a second CA that signed
// none of them (other-ca.pem).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/zookeeper_server.hpp"

namespace kvex::testing {

class TestCertificates {
 public:
  TestCertificates() : dir_(make_temp_dir("kvex-tls-")) {
    const std::string d = dir_.string();
    const std::string q = " >>'" + d + "/openssl.log' 2>&1";
    write_file(dir_ / "server.ext", "subjectAltName=DNS:localhost\n");
    write_file(dir_ / "client.ext", "extendedKeyUsage=clientAuth\n");
    const std::string steps[] = {
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=kvex test CA' -keyout ca.key -out ca.pem",
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=another CA' -keyout other-ca.key -out "
        "other-ca.pem",
        "openssl req -newkey rsa:2048 -nodes -subj '/CN=localhost' -keyout server.key -out server.csr",
        "openssl x509 -req -days 2 -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -extfile server.ext -out "
        "server.crt",
        "cat server.key server.crt > server.pem",
        "openssl req -newkey rsa:2048 -nodes -subj '/CN=kvex test client' -keyout client.key -out client.csr",
        "openssl x509 -req -days 2 -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -extfile client.ext -out "
        "client.crt",
    };
    ok_ = true;
    for (const auto& step : steps) {
      if (std::system(("cd '" + d + "' && (" + step + ")" + q).c_str()) != 0) {
        ok_ = false;
        break;
      }
    }
  }
  ~TestCertificates() {
    if (std::getenv("KVEX_ZK_KEEP_LOGS")) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  bool ok() const { return ok_; }
  std::string log() const { return tail_of(dir_ / "openssl.log"); }
  std::string dir() const { return dir_.string(); }
  std::string file(const char* name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

}  // namespace kvex::testing
