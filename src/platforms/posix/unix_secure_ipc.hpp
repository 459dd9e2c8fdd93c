#pragma once
// The local channel's transport over a Unix domain socket (the protocol is ipc_protocol's). The socket sits in a directory of its own, made
// fresh at each start (mode 0711 when the service is root: session users can reach the socket
// by its name, nobody can list, plant or replace anything there); who may register is decided
// by the peer's credentials from the kernel and the session keys, not by the socket's mode.
#include <memory>
#include <optional>
#include <string>

#include "platforms/ipc_protocol.hpp"

namespace tamber::platforms::ipc {

struct UnixServerOptions {
  std::string platform_name = "Unix";
  // Where the socket's directory goes; empty: /var/run when the process may write there,
  // else the temporary directory.
  std::string base_directory;
  ServerLimits limits;
};

std::shared_ptr<SecureIPCServer> make_unix_server(asio::any_io_executor executor, std::string agent_id,
                                                  UnixServerOptions options = {});
std::shared_ptr<SecureIPCClient> make_unix_client(asio::any_io_executor executor, std::string agent_id,
                                                  std::string platform_name = "Unix");

}  // namespace tamber::platforms::ipc
