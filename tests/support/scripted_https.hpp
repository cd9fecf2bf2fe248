// The scripted test server over TLS with a certificate from files (for example
// a TestCa's): clients trust it through SSL_CERT_FILE.
#pragma once

#include <boost/asio/ssl.hpp>

#include <filesystem>
#include <memory>

#include "tests/support/scripted_http.hpp"

namespace testsupport {

struct TlsConnection {
  std::shared_ptr<boost::asio::ssl::context> ctx;

  TlsConnection(const std::filesystem::path& cert, const std::filesystem::path& key)
      : ctx(std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server)) {
    ctx->use_certificate_chain_file(cert.string());
    ctx->use_private_key_file(key.string(), boost::asio::ssl::context::pem);
  }

  template <class Exchange>
  void over(boost::asio::ip::tcp::socket& sock, Exchange&& exchange) {
    boost::system::error_code ec;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> tls(sock, *ctx);
    tls.handshake(boost::asio::ssl::stream_base::server, ec);
    if (!ec) {
      exchange(tls);
      tls.shutdown(ec);
    }
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }
};

using ScriptedHttps = BasicScriptedHttp<TlsConnection>;

}  // namespace testsupport
