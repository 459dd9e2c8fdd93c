#pragma once
// TLS client settings shared by every outgoing connection: certificates are verified against
// the operating system's trust store (OpenSSL's default paths, which honour SSL_CERT_FILE and
// SSL_CERT_DIR).
#include <boost/asio/ssl/context.hpp>

namespace tamber::tls {

// Makes the system trust store the default for every TLS client of the process (loaded on
// first use); failures are ignored.
void use_system_trust_store();

// verify = false skips certificate checks (only where a caller explicitly asks for it).
boost::asio::ssl::context& client_context(bool verify = true);

}  // namespace tamber::tls
