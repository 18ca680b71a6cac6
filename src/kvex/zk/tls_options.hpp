// What a TLS connection to a ZooKeeper server is checked against, and what
// it shows the server: plain values, for configurations.
#pragma once

#include <string>

namespace kvex::zk {

struct TlsOptions {
  std::string ca_file;    // PEM certificates to trust; empty: the system's trust store
  std::string cert_file;  // a client certificate chain (PEM), for servers that ask for one
  std::string key_file;   // its private key (PEM)

  friend bool operator==(const TlsOptions&, const TlsOptions&) = default;
};

}  // namespace kvex::zk
