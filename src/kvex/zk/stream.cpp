/*
 * Sets up TLS for connections to a server in two stages. `make_tls_context` loads the trust and
 * client certificate files once into a context, and `prepare_tls` then adds the host check to each
 * stream, which must happen before the handshake. After a failed handshake, `tls_failure` turns
 * the outcome into words.
 */
#include "kvex/zk/stream.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>

#include "kvex/error/utf8.hpp"
#include "kvex/util/text.hpp"

namespace kvex::zk {

namespace ssl = boost::asio::ssl;

Result<ssl::context> make_tls_context(const TlsOptions& o) {
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx.set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  // Reads `ec` when called, so it must run right after the step that failed.
  auto failed = [&](std::string_view what, const std::string& file) {
    return std::unexpected(ErrorReport(TextContext{"TLS setting: cannot use the " + std::string(what) + " " +
                                                   quoted(shown(file)) + ": " + ec.message()}));
  };
  if (o.ca_file.empty()) {
    if (ctx.set_default_verify_paths(ec); ec)
      return std::unexpected(
          ErrorReport(TextContext{"TLS setting: cannot use the system trust store: " + ec.message()}));
  } else if (ctx.load_verify_file(o.ca_file, ec); ec) {
    return failed("CA file", o.ca_file);
  }
  // Both empty means no client certificate. One alone is refused here, before either file is
  // opened.
  if (o.cert_file.empty() != o.key_file.empty())
    return std::unexpected(
        ErrorReport(TextContext{"TLS setting: a client certificate and its key go together; only one is given"}));
  if (!o.cert_file.empty()) {
    if (ctx.use_certificate_chain_file(o.cert_file, ec); ec) return failed("client certificate", o.cert_file);
    // Loaded after the certificate, so OpenSSL compares the two and a key that does not belong to
    // it fails here.
    if (ctx.use_private_key_file(o.key_file, ssl::context::pem, ec); ec) return failed("client key", o.key_file);
  }
  return ctx;
}

void prepare_tls(Stream::Tls& t, const std::string& host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  SSL* s = t.native_handle();
  t.set_verify_mode(ssl::verify_peer);
  // OpenSSL's own checks, so that a mismatch is reported as one.
  if (ec) {
    SSL_set_tlsext_host_name(s, host.c_str());  // server name indication is for names only
    SSL_set1_host(s, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str());
  }
}

std::string tls_failure(Stream::Tls& t, const boost::system::error_code& ec) {
  const long verify = SSL_get_verify_result(t.native_handle());
  // Asked first, because `ec` tells only that the handshake failed. When the certificate was not
  // the cause, the message of `ec` is used.
  if (verify != X509_V_OK)
    return std::string("the server's certificate was refused: ") + X509_verify_cert_error_string(verify);
  return ec.message();
}

}  // namespace kvex::zk
