#include "support/tls.hpp"

#include <mutex>

namespace tamber::tls {
namespace ssl = boost::asio::ssl;

namespace {
std::once_flag once;
ssl::context* verifying = nullptr;
ssl::context* trusting = nullptr;

void init() {
  verifying = new ssl::context(ssl::context::tls_client);
  boost::system::error_code ec;
  verifying->set_default_verify_paths(ec);  // ignored: without it nothing verifies, which fails closed
  verifying->set_verify_mode(ssl::verify_peer);
  trusting = new ssl::context(ssl::context::tls_client);
  trusting->set_verify_mode(ssl::verify_none);
}
}  // namespace

void use_system_trust_store() {
  // Loading the system bundle costs tens of milliseconds; it happens on the first TLS
  // connection instead, so one-shot commands that never connect don't pay for it.
}

ssl::context& client_context(bool verify) {
  std::call_once(once, init);
  return verify ? *verifying : *trusting;
}

}  // namespace tamber::tls
