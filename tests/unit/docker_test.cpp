#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "communication/handlers/chunked_reply.hpp"
#include "services/docker_service.hpp"

namespace svc = tamber::services;
using tamber::json;

namespace {

struct RecordingSocket : tamber::MessageChannel {
  std::vector<std::string> sent;
  tamber::awaitable<void> send_text(std::string text, std::optional<bool>) override {
    sent.push_back(std::move(text));
    co_return;
  }
  bool is_open() const override { return true; }
};

// The messages a reply whose JSON text has exactly `size` bytes goes out as.
std::vector<std::string> send_reply_of_size(std::size_t size) {
  json reply = {{"type", "set_docker_discover_result"}, {"result", {{"blob", ""}}}};
  const std::size_t bare = tamber::wire::dumps(reply).size();
  reply["result"]["blob"] = std::string(size - bare, 'x');
  RecordingSocket socket;
  boost::asio::io_context loop;
  boost::asio::co_spawn(loop, tamber::communication::handlers::send_chunked_reply(socket, reply, "docker_chunk", "[test]"),
                        boost::asio::detached);
  loop.run();
  return socket.sent;
}

}  // namespace

TEST(DockerReplies, ChunkingAtTheBoundary) {
  EXPECT_EQ(send_reply_of_size(65536).size(), 1u);
  const auto sent = send_reply_of_size(65537);
  ASSERT_EQ(sent.size(), 3u);
  const json first = json::parse(sent[0]), second = json::parse(sent[1]), closing = json::parse(sent[2]);
  EXPECT_EQ(first["data"].get<std::string>().size(), 65336u);
  EXPECT_EQ(second["data"].get<std::string>().size(), 201u);
  EXPECT_EQ(first["type"], "docker_chunk");
  EXPECT_EQ(first["total_chunks"], 2);
  EXPECT_EQ(first["is_final"], false);
  EXPECT_EQ(second["is_final"], true);
  EXPECT_EQ(second["chunk_index"], 1);
  // The pieces joined are the whole reply's text; the closing message repeats the result.
  const json joined = json::parse(first["data"].get<std::string>() + second["data"].get<std::string>());
  EXPECT_EQ(joined["type"], "set_docker_discover_result");
  EXPECT_EQ(closing["chunked"], true);
  EXPECT_EQ(closing["result"], joined["result"]);
  EXPECT_FALSE(closing.contains("error"));
}

TEST(DockerRecords, RepositoryTagPortsAndStatistics) {
  EXPECT_EQ(svc::docker_repository_and_tag(json::array({"team/app:1.2"})), std::make_pair(std::string("team/app"), std::string("1.2")));
  EXPECT_EQ(svc::docker_repository_and_tag(json::array({"registry:5000/app:v"})), std::make_pair(std::string("registry:5000/app"), std::string("v")));
  EXPECT_EQ(svc::docker_repository_and_tag(json::array({"<none>:<none>"})), std::make_pair(std::string("<none>:<none>"), std::string("<none>")));
  EXPECT_EQ(svc::docker_repository_and_tag(json::array({"plain"})), std::make_pair(std::string("plain"), std::string("latest")));

  const json settings = json::parse(R"({"Ports": {"80/tcp": [{"HostIp": "0.0.0.0", "HostPort": "8080"}, {"HostIp": "::", "HostPort": "8080"}],
                                                 "53/udp": null, "22/tcp": []}})");
  EXPECT_EQ(svc::docker_port_bindings(settings),
            json::parse(R"([{"container_port": "80/tcp", "host_ip": "0.0.0.0", "host_port": "8080"},
                            {"container_port": "80/tcp", "host_ip": "::", "host_port": "8080"},
                            {"container_port": "53/udp", "host_ip": "", "host_port": ""},
                            {"container_port": "22/tcp", "host_ip": "", "host_port": ""}])"));

  const json stats = json::parse(R"({"read": "2026-12-15T10:00:00Z",
      "cpu_stats": {"cpu_usage": {"total_usage": 3000}, "system_cpu_usage": 20000, "online_cpus": 2},
      "precpu_stats": {"cpu_usage": {"total_usage": 1000}, "system_cpu_usage": 10000},
      "memory_stats": {"usage": 512, "limit": 3072}, "pids_stats": {"current": 4},
      "networks": {"eth0": {"rx_bytes": 10, "tx_bytes": 20}, "eth1": {"rx_bytes": 1, "tx_bytes": 2}},
      "blkio_stats": {"io_service_bytes_recursive": [{"op": "read", "value": 7}, {"op": "Read", "value": 100},
                                                      {"op": "write", "value": 9}, {"op": "read", "value": 3}]}})");
  const json s = svc::docker_stats_summary(stats);
  EXPECT_EQ(s["cpu_percent"], 40.0);  // 2000 / 10000 * 2 cpus * 100
  EXPECT_EQ(s["memory_percent"], 16.67);
  EXPECT_EQ(s["network_rx_bytes"], 11);
  EXPECT_EQ(s["network_tx_bytes"], 22);
  EXPECT_EQ(s["block_read_bytes"], 10);  // "op" is compared exactly
  EXPECT_EQ(s["block_write_bytes"], 9);
  EXPECT_EQ(s["pids"], 4);
  // A first sample (no previous system usage) and no limit.
  const json empty = svc::docker_stats_summary(json::parse(R"({"cpu_stats": {}, "precpu_stats": {}, "memory_stats": {}})"));
  EXPECT_EQ(empty["cpu_percent"], 0.0);
  EXPECT_EQ(empty["memory_percent"], 0);
  EXPECT_EQ(empty["timestamp"], "");
}

TEST(DockerRecords, ServiceDependencies) {
  const json images = json::parse(R"([{"image_id": "sha256:a", "repo_tags": ["web:1"]}, {"image_id": "sha256:b", "repo_tags": ["web:1"]}])");
  const json services = json::parse(R"([{"service_id": "s1", "image": "web:1", "networks": [{"Target": "n9"}, {"Aliases": []}]}])");
  const json deps = svc::docker_dependencies(json::array(), images, json::array(), json::array(), services);
  EXPECT_EQ(deps, json::parse(R"([{"from_uid": "service-s1", "to_uid": "image-sha256:a", "dependency_type": "uses_image"},
                                   {"from_uid": "service-s1", "to_uid": "network-n9", "dependency_type": "uses_network"}])"));
}

TEST(DockerCommands, OfferedByStatus) {
  auto ids = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c["command_id"]);
    return out;
  };
  using S = svc::DockerDiscoveryService;
  const std::pair<const char*, std::vector<std::string>> offered[] = {
      {"exited", {"docker_container_start", "docker_container_remove"}},
      {"paused", {"docker_container_unpause", "docker_container_stop", "docker_container_restart"}},
      {"up", {"docker_container_stop", "docker_container_restart", "docker_container_pause"}},
      {"restarting", {}},
  };
  for (const auto& [status, commands] : offered) EXPECT_EQ(ids(S::generate_container_commands(status)), commands) << status;
  EXPECT_EQ(S::generate_host_commands()[2], json::parse(R"({"command_id": "docker_host_restart_daemon", "name": "Restart Docker Daemon",
      "description": "Restart the Docker daemon service", "category": "management", "requires_elevated": true})"));
}

TEST(DockerApi, EndpointsReferencesAndLogStreams) {
  auto ep = svc::docker_endpoint(std::string("unix:///run/d.sock"), nullptr);
  EXPECT_EQ(ep.unix_socket, "/run/d.sock");
  ep = svc::docker_endpoint(std::string("tcp://10.0.0.5"), nullptr);
  EXPECT_EQ(ep.base_url, "http://10.0.0.5:2375");
  ep = svc::docker_endpoint(std::string("tcp://10.0.0.5:3000"), json{{"client_cert", "c"}, {"client_key", "k"}, {"ca_cert", "a"}, {"verify", false}});
  EXPECT_EQ(ep.base_url, "https://10.0.0.5:3000");
  ASSERT_TRUE(ep.tls);
  EXPECT_FALSE(ep.tls->verify);
  EXPECT_EQ(svc::docker_endpoint(std::nullopt, json{{"client_cert", "c"}, {"client_key", "k"}, {"ca_cert", "a"}}).base_url,
            "https://localhost:2376");
  for (const char* bad : {"unix://relative.sock", "ftp://host", "tcp://host/path"})
    EXPECT_THROW(svc::docker_endpoint(std::string(bad), nullptr), std::invalid_argument) << bad;
  EXPECT_EQ(svc::docker_tls_problem(json{{"client_cert", "c"}, {"ca_cert", "a"}}),
            "Incomplete TLS configuration: client_cert, client_key, and ca_cert are required");
  EXPECT_EQ(svc::docker_tls_problem(json::object()), "");

  for (const char* good : {"tl-cmd", "f6cd8861b68f", "a.b_c-d"}) EXPECT_TRUE(svc::valid_container_ref(good)) << good;
  for (const char* bad : {"", "../x", "a/b", "a?b", "-x", "a b", "a%2f"}) EXPECT_FALSE(svc::valid_container_ref(bad)) << bad;

  std::string frames;
  auto frame = [&](char stream, const std::string& text) {
    frames += std::string{stream, 0, 0, 0, 0, 0, static_cast<char>(text.size() >> 8), static_cast<char>(text.size() & 0xff)};
    frames += text;
  };
  frame(1, "out\n");
  frame(2, "err\n");
  frame(1, std::string(300, 'y'));
  EXPECT_EQ(svc::demultiplex_docker_stream(frames), "out\nerr\n" + std::string(300, 'y'));
  EXPECT_EQ(svc::demultiplex_docker_stream("plain text\n"), "plain text\n");
}
