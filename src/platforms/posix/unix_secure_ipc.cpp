#include "platforms/posix/unix_secure_ipc.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/ranges.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platforms/abstract_platform.hpp"
#include "platforms/ipc_protocol.hpp"
#include "support/log.hpp"

namespace tamber::platforms::ipc {
namespace {

using Socket = asio::local::stream_protocol::socket;
using Endpoint = asio::local::stream_protocol::endpoint;

spdlog::logger& logger() { return log::channel("platforms.unix_secure_ipc"); }

PeerCredentials peer_of(int fd) {
#if defined(SO_PEERCRED)
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
    throw std::system_error(errno, std::generic_category(), "reading the peer's credentials");
  return {cred.pid, cred.uid, cred.gid};
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0)
    throw std::system_error(errno, std::generic_category(), "reading the peer's credentials");
  return {0, uid, gid};
#endif
}

// Directories of earlier servers of this account that ended without removing them (killed):
// only ones that hold nothing but a socket nobody listens on any more are removed.
void remove_stale_endpoints(const std::string& base) {
  DIR* dir = ::opendir(base.c_str());
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!name.starts_with("tb_")) continue;
    const std::string path = base + "/" + name;
    const std::string socket_path = path + "/ipc.sock";
    struct stat d {}, s {};
    if (::lstat(path.c_str(), &d) != 0 || !S_ISDIR(d.st_mode) || d.st_uid != ::geteuid()) continue;
    if (::lstat(socket_path.c_str(), &s) != 0 || !S_ISSOCK(s.st_mode)) continue;
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) continue;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) {
      ::close(probe);
      continue;
    }
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const bool refused = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
    ::close(probe);
    if (!refused) continue;
    ::unlink(socket_path.c_str());
    if (::rmdir(path.c_str()) == 0) logger().debug("Removed the endpoint of an earlier server: {}", path);
  }
  ::closedir(dir);
}

// A Unix socket as the protocol's byte stream.
class UnixStream final : public PeerStream {
 public:
  explicit UnixStream(Socket socket) : socket_(std::move(socket)) {}
  awaitable<std::size_t> read_some(std::span<char> buffer) override {
    co_return co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), asio::use_awaitable);
  }
  awaitable<void> write(std::string_view bytes) override {
    co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
  }
  void close() override {
    boost::system::error_code ec;
    socket_.shutdown(Socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  Socket socket_;
};

// The endpoint: a socket in a fresh directory of its own, and the peers' credentials from the
// kernel. Everything else is the protocol's.
class UnixServer final : public ProtocolServer {
 public:
  UnixServer(asio::any_io_executor executor, UnixServerOptions options)
      : ProtocolServer(executor, options.platform_name, options.limits),
        options_(std::move(options)) {}
  ~UnixServer() override { remove_endpoint(); }

  std::string start(MessageHandler handler) override {
    set_handler(std::move(handler));
    std::string base = options_.base_directory;
    if (base.empty()) {
      base = "/var/run";
      if (::access(base.c_str(), W_OK | X_OK) != 0) {
        logger().debug("Cannot write to {}, using temp directory instead", base);
        base = temp_directory();
      }
    }
    const bool root = ::geteuid() == 0;
    remove_stale_endpoints(base);
    const auto id = crypto::random_uuid();
    directory_ = base + "/tb_" + id;
    // A fresh name: mkdir fails rather than reuse anything that is already there.
    if (::mkdir(directory_.c_str(), 0700) != 0) {
      const int error = errno;
      directory_.clear();
      throw std::system_error(error, std::generic_category(), "creating the IPC directory under " + base);
    }
    if (root) ::chmod(directory_.c_str(), 0711);
    path_ = directory_ + "/ipc.sock";
    acceptor_.emplace(executor());
    acceptor_->open();
    acceptor_->bind(Endpoint(path_));
    acceptor_->listen();
    if (root) {
      // Every session's user must reach the socket; what a peer may do is decided by its
      // credentials and keys once connected.
      ::chmod(path_.c_str(), 0666);
      logger().info("Set socket permissions for multi-user access (running as root)");
    } else {
      ::chmod(path_.c_str(), 0600);
      logger().info("Set socket permissions for owner-only access");
    }
    running_ = true;
    auto self = std::static_pointer_cast<UnixServer>(shared_from_this());
    asio::co_spawn(executor(), accept_loop(std::move(self)), asio::detached);
    logger().info("{} secure IPC server started on socket: {}", options_.platform_name, path_);
    ConnectionInfo info;
    info.type = "unix_socket";
    info.socket_path = path_;
    return info.to_text();
  }

  void stop() override {
    if (!running_) return;
    running_ = false;
    boost::system::error_code ec;
    if (acceptor_) acceptor_->close(ec);
    close_all();
    remove_endpoint();
    logger().info("{} secure IPC server stopped", options_.platform_name);
  }

 private:
  void remove_endpoint() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!directory_.empty()) ::rmdir(directory_.c_str());
    path_.clear();
    directory_.clear();
  }

  static awaitable<void> accept_loop(std::shared_ptr<UnixServer> self) {
    // After a failed accept (out of descriptors, above all) the loop waits before the next one,
    // longer while they keep failing, and says so once: it must not spin on an error that only
    // time can clear.
    auto pause = std::chrono::milliseconds(0);
    asio::steady_timer backoff(self->executor());
    while (self->running_) {
      if (pause.count() > 0) {
        backoff.expires_after(pause);
        boost::system::error_code ignored;
        co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (!self->running_) break;
      }
      boost::system::error_code ec;
      auto socket = co_await self->acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!self->running_ || ec == asio::error::operation_aborted) break;
        if (pause.count() == 0) logger().error("Error accepting an IPC connection: {} (retrying with a pause)", ec.message());
        pause = std::min<std::chrono::milliseconds>(std::max(pause * 2, std::chrono::milliseconds(50)), std::chrono::seconds(2));
        continue;
      }
      if (pause.count() > 0) logger().info("Accepting IPC connections again");
      pause = std::chrono::milliseconds(0);
      PeerCredentials peer;
      try {
        peer = peer_of(socket.native_handle());
      } catch (const std::exception& e) {
        logger().error("Error handling client: {}", e.what());
        continue;
      }
      if (!self->admit(peer)) continue;  // the socket closes as it goes
      self->serve(std::make_unique<UnixStream>(std::move(socket)), peer);
    }
  }

  UnixServerOptions options_;
  std::optional<asio::local::stream_protocol::acceptor> acceptor_;
  bool running_ = false;
  std::string directory_;
  std::string path_;
};

class UnixClient final : public ProtocolClient {
 public:
  UnixClient(asio::any_io_executor executor, std::string platform_name)
      : ProtocolClient(executor, std::move(platform_name)), executor_(std::move(executor)) {}

 protected:
  awaitable<std::unique_ptr<PeerStream>> open(ConnectionInfo info) override {
    if (info.type != "unix_socket") throw std::runtime_error("Unknown connection type: " + info.type);
    auto connecting = connect_socket(info.socket_path);
    auto socket = co_await std::move(connecting);
    co_return std::make_unique<UnixStream>(std::move(socket));
  }

 private:
  awaitable<Socket> connect_socket(std::string path) {
    for (int attempt = 1;; ++attempt) {
      Socket socket(executor_);
      boost::system::error_code ec;
      co_await socket.async_connect(Endpoint(path), asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) co_return socket;
      const bool retry = ec == asio::error::connection_refused || ec == boost::system::errc::no_such_file_or_directory;
      if (!retry || attempt >= CONNECT_ATTEMPTS) throw boost::system::system_error(ec);
      asio::steady_timer pause(executor_, std::chrono::seconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }

  asio::any_io_executor executor_;
};

}  // namespace

std::shared_ptr<SecureIPCServer> make_unix_server(asio::any_io_executor executor, std::string agent_id,
                                                  UnixServerOptions options) {
  (void)agent_id;  // kept by the interface, plays no part in the protocol
  return std::make_shared<UnixServer>(std::move(executor), std::move(options));
}

std::shared_ptr<SecureIPCClient> make_unix_client(asio::any_io_executor executor, std::string agent_id,
                                                  std::string platform_name) {
  (void)agent_id;  // kept by the interface, plays no part in the protocol
  return std::make_shared<UnixClient>(std::move(executor), std::move(platform_name));
}

awaitable<std::optional<json>> fetch_service_config(std::string connection_info, std::string secret) {
  const auto info = parse_connection_info(connection_info);
  if (info.type != "unix_socket") throw std::runtime_error("Unknown connection type: " + info.type);
  Socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(Endpoint(info.socket_path), asio::use_awaitable);
  auto fetching = fetch_service_config_over(std::make_unique<UnixStream>(std::move(socket)), std::move(secret));
  co_return co_await std::move(fetching);
}

}  // namespace tamber::platforms::ipc
