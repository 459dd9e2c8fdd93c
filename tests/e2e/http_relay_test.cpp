// net_http_req against local HTTP and HTTPS servers, through the development server and the
// real agent.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/harness.hpp"

using namespace tamber::testing;
using namespace std::chrono_literals;
using tamber::json;

namespace {

struct HttpRelay : ::testing::Test {
  RegisteredAgent agent;
  std::unique_ptr<ChildProcess> web;
  std::string http, https, http2;
  int serial = 0;

  void SetUp() override {
    const TestCa ca = make_test_ca(agent.dir.path());
    const std::string ports = agent.dir / "web.ports";
    web = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", std::string(TESTS_SOURCE_DIR) + "/e2e/fixtures/http_fixture.py", ports,
                                 ca.server_cert, ca.server_key},
        std::map<std::string, std::string>{}, agent.dir / "web.log");
    for (int i = 0; i < 200 && !std::filesystem::exists(ports); ++i) std::this_thread::sleep_for(25ms);
    std::istringstream in(read_file(ports));
    std::string plain, secure, plain2;
    in >> plain >> secure >> plain2;
    http = "http://127.0.0.1:" + plain;
    https = "https://127.0.0.1:" + secure;
    http2 = "http://127.0.0.1:" + plain2;
    agent.start({"--cli", "--debug"});
  }

  json relay(json fields) {
    fields["type"] = "net_http_req";
    fields["call_id"] = "h" + std::to_string(++serial);
    auto r = agent.server.send(agent.id, fields, "call_id", 60);
    EXPECT_EQ(r["reply"]["type"], "result");
    EXPECT_EQ(r["reply"]["call_id"], fields["call_id"]);
    return r["reply"]["result"];
  }
};

}  // namespace

TEST_F(HttpRelay, MethodsBodiesAndResults) {
  auto get = relay({{"url", http + "/echo"}, {"body", "ignored"}, {"headers", {{"X-Test", "yes"}}}});
  EXPECT_EQ(get["status_code"], 200);
  EXPECT_EQ(get["status_text"], "OK");
  EXPECT_EQ(get["method"], "GET");
  EXPECT_EQ(get["url"], http + "/echo");
  EXPECT_EQ(get["body"]["method"], "GET");
  EXPECT_EQ(get["body"]["body"], "");  // a GET sends no body
  EXPECT_EQ(get["body"]["x_test"], "yes");
  EXPECT_EQ(get["headers"]["Content-Type"], "application/json");

  auto post = relay({{"url", http + "/echo"}, {"method", "post"}, {"body", {{"a", 1}}}});
  EXPECT_EQ(post["method"], "POST");
  EXPECT_EQ(post["body"]["body"], R"({"a": 1})");
  EXPECT_EQ(post["body"]["content_types"], json::array({"application/json"}));
  auto own_type = relay({{"url", http + "/echo"}, {"method", "PUT"}, {"body", {1, 2}}, {"headers", {{"Content-Type", "text/x-list"}}}});
  EXPECT_EQ(own_type["body"]["content_types"], json::array({"text/x-list"}));
  EXPECT_EQ(relay({{"url", http + "/echo"}, {"method", "PATCH"}, {"body", 5}})["body"]["body"], "5");
  EXPECT_EQ(relay({{"url", http + "/echo"}, {"method", "POST"}, {"body", true}})["body"]["body"], "True");

  auto head = relay({{"url", http + "/json"}, {"method", "HEAD"}});
  EXPECT_EQ(head["status_code"], 200);
  EXPECT_EQ(head["body"], "");
  EXPECT_EQ(relay({{"url", http + "/json"}})["body"], (json{{"answer", 42}, {"list", {1, 2}}}));
  auto bad = relay({{"url", http + "/badjson"}});
  EXPECT_EQ(bad["body"], "{not json");
  EXPECT_EQ(bad["size"], 9);
  auto missing = relay({{"url", http + "/missing"}, {"method", "DELETE"}});
  EXPECT_EQ(missing["status_code"], 404);
  EXPECT_EQ(missing["body"], "<html>nothing here</html>");
  auto latin = relay({{"url", http + "/latin1"}});
  EXPECT_EQ(latin["body"], "caf\xc3\xa9");
  EXPECT_EQ(latin["size"], 4);

  auto redirected = relay({{"url", http + "/redirect"}});
  EXPECT_EQ(redirected["status_code"], 200);
  EXPECT_EQ(redirected["url"], http + "/echo?from=redirect");
}

TEST_F(HttpRelay, RefusalsTimeoutsAndCertificates) {
  const std::pair<json, std::string> refused[] = {
      {json{{"method", "GET"}}, "URL parameter is required"},
      {json{{"url", http}, {"method", "TRACE"}}, "Unsupported HTTP method: TRACE"},
      {json{{"url", "example-host/path"}}, "Invalid URL: Invalid URL format"},
      {json{{"url", "file:///etc/passwd"}}, "Invalid URL: Invalid URL format"},
      {json{{"url", "ftp://127.0.0.1/x"}}, "Invalid URL: Invalid URL format"},
      {json{{"url", http}, {"headers", {{"X-Evil", "a\r\nInjected: 1"}}}}, "Invalid header: names and values must not contain CR, LF or NUL"},
      {json{{"url", http}, {"timeout", -1}}, "Invalid timeout: a number of seconds above 0 and at most 600"},
      {json{{"url", http}, {"timeout", 100000}}, "Invalid timeout: a number of seconds above 0 and at most 600"},
  };
  for (const auto& [fields, error] : refused) EXPECT_EQ(relay(fields), (json{{"error", error}})) << fields.dump();

  auto redirect_off_web = relay({{"url", http + "/redirect-file"}});
  ASSERT_TRUE(redirect_off_web.contains("error"));
  EXPECT_TRUE(redirect_off_web["error"].get<std::string>().starts_with("HTTP client error: Redirect to a non-web address refused"));

  EXPECT_EQ(relay({{"url", http + "/slow"}, {"timeout", 2}}), (json{{"error", "Request timeout after 2 seconds"}}));

  auto untrusted = relay({{"url", https + "/json"}});
  ASSERT_TRUE(untrusted.contains("error")) << untrusted.dump();
  EXPECT_TRUE(untrusted["error"].get<std::string>().starts_with("HTTP client error: ")) << untrusted.dump();
  auto trusted_anyway = relay({{"url", https + "/json"}, {"ignore_ssl", true}});
  EXPECT_EQ(trusted_anyway["status_code"], 200);
  // ignore_ssl belongs to that one request: the next one verifies again.
  EXPECT_TRUE(relay({{"url", https + "/json"}}).contains("error"));
  auto refused_port = relay({{"url", "http://127.0.0.1:1/"}});
  EXPECT_TRUE(refused_port["error"].get<std::string>().starts_with("HTTP client error: "));
}

std::string escaped(const std::string& url) {
  std::string out;
  for (unsigned char c : url) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
    else out += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
  }
  return out;
}

// Credentials given for one origin stay with it: a redirect that changes scheme, host or port
// drops Authorization, Proxy-Authorization and Cookie (other headers go on); a redirect from
// https down to http is refused. The log names origins only: a token in a query never shows.
TEST_F(HttpRelay, RedirectsKeepCredentialsWithTheirOrigin) {
  const std::string token = "relay-canary-5b2c";
  add_log_canary(token);
  const json secrets = {{"Authorization", "Bearer A"}, {"Proxy-Authorization", "Basic P"}, {"Cookie", "c=1"}, {"X-Test", "kept"}};
  const std::string localhost = "http://localhost:" + http.substr(http.rfind(':') + 1);
  struct Case {
    const char* what;
    std::string start, to;
    bool kept;
  };
  const Case cases[] = {
      {"same origin", http, http + "/echo?token=" + token, true},
      {"another port", http, http2 + "/echo", false},
      {"another host", http, localhost + "/echo", false},
      {"http up to https", http, https + "/echo", false},
      {"same origin, 307", http, http + "/echo", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string status = std::string(c.what).ends_with("307") ? "&status=307" : "";
    auto r = relay({{"url", c.start + "/goto?to=" + escaped(c.to) + status + "&token=" + token}, {"headers", secrets}, {"ignore_ssl", true}});
    ASSERT_EQ(r["status_code"], 200) << r;
    EXPECT_EQ(r["url"], c.to);
    EXPECT_EQ(r["body"]["x_test"], "kept");
    for (const char* h : {"authorization", "proxy_authorization", "cookie"})
      EXPECT_EQ(r["body"][h].is_null(), !c.kept) << h << " " << r["body"];
  }
  auto down = relay({{"url", https + "/goto?to=" + escaped(http + "/echo") + "&token=" + token}, {"headers", secrets}, {"ignore_ssl", true}});
  ASSERT_TRUE(down.contains("error")) << down;
  EXPECT_TRUE(down["error"].get<std::string>().starts_with("HTTP client error: Redirect from https to http refused")) << down;
  EXPECT_EQ(down["error"].get<std::string>().find(token), std::string::npos);
  // The debug log says where requests went, by origin.
  EXPECT_NE(agent.agent->log().find("Received GET request to " + https + ", call_id"), std::string::npos) << agent.agent->log();
}

// How far redirects are followed and how a POST is re-sent after one; how much of an answer is
// taken.
TEST_F(HttpRelay, RedirectLimitMethodsAfterARedirectAndTheSizeCap) {
  EXPECT_EQ(relay({{"url", http + "/hops?n=10"}})["body"], "arrived") << "ten redirects are followed";
  EXPECT_EQ(relay({{"url", http + "/hops?n=11"}}), (json{{"error", "HTTP client error: Too many redirects"}}));

  struct Case {
    const char* status;
    const char* method_after;
    const char* body_after;
  };
  for (const Case& c : {Case{"303", "GET", ""}, Case{"302", "GET", ""}, Case{"301", "GET", ""}, Case{"307", "POST", "payload"},
                        Case{"308", "POST", "payload"}}) {
    SCOPED_TRACE(c.status);
    auto r = relay({{"url", http + "/goto?status=" + c.status + "&to=" + escaped(http + "/echo")}, {"method", "POST"},
                    {"body", "payload"}});
    ASSERT_EQ(r["status_code"], 200) << r.dump();
    EXPECT_EQ(r["body"]["method"], c.method_after);
    EXPECT_EQ(r["body"]["body"], c.body_after);
  }

  // 32 MiB is the most an answer may hold: that much comes through whole, one byte more is refused.
  const std::size_t cap = 32u << 20;
  auto whole = relay({{"url", http + "/bytes?n=" + std::to_string(cap)}});
  ASSERT_EQ(whole["status_code"], 200) << whole.dump().substr(0, 300);
  EXPECT_EQ(whole["body"].get<std::string>().size(), cap);
  EXPECT_EQ(relay({{"url", http + "/bytes?n=" + std::to_string(cap + 1)}}),
            (json{{"error", "HTTP client error: response body larger than " + std::to_string(cap) + " bytes"}}));
}
