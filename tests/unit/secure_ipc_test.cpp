// The local channel's pieces without a socket: Fernet tokens against Debian's reference
// implementation (python3-cryptography) both ways, the frame reader, and the bookkeeping that
// decides who may bootstrap and register.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platforms/process.hpp"
#include "platforms/secure_ipc.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"

using namespace tamber;
namespace ipc = tamber::platforms::ipc;
using crypto::Fernet;

namespace {

// Plaintexts around the block size, a large one, and bytes of every value.
std::vector<std::string> plaintexts() {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  std::string large;
  for (int i = 0; i < 64 * 1024; ++i) large += static_cast<char>('a' + i % 26);
  return {"", "x", std::string(15, 'p'), std::string(16, 'q'), std::string(17, 'r'), "{\"type\":\"register\",\"é\":\"€😀\"}",
          all_bytes, large};
}

subprocess::Completed python(const std::string& program, const std::string& input) {
  subprocess::Options options;
  options.input = input;
  return subprocess::run({"/usr/bin/python3", "-c", program}, options);
}

// Both sides read and write one line per token: base64 of the plaintext ("-" when empty), a
// space, the token.
constexpr const char* PYTHON_CHECK = R"(
import base64, sys
from cryptography.fernet import Fernet
key = sys.stdin.readline().strip()
f = Fernet(key)
for line in sys.stdin:
    plain, token = line.split()
    if f.decrypt(token.encode(), ttl=None) != base64.b64decode(plain.strip("-")):
        print("mismatch"); sys.exit(1)
print("ok")
)";

constexpr const char* PYTHON_MAKE = R"(
import base64, sys
from cryptography.fernet import Fernet
key = Fernet.generate_key()
f = Fernet(key)
print(key.decode())
for line in sys.stdin:
    plain = base64.b64decode(line.strip().strip("-"))
    print(base64.b64encode(plain).decode() or "-", f.encrypt(plain).decode())
)";

}  // namespace

TEST(Fernet, TokensMadeHereOpenInTheReferenceImplementation) {
  const auto key_text = Fernet::generate_key();
  ASSERT_EQ(key_text.size(), Fernet::KEY_TEXT_SIZE);
  const auto key = Fernet::from_key(key_text);
  ASSERT_TRUE(key);
  std::string input = key_text + "\n";
  for (const auto& plain : plaintexts()) {
    const auto token = key->encrypt(plain);
    EXPECT_EQ(token.size(), Fernet::token_size(plain.size()));
    input += (plain.empty() ? "-" : base64::encode(plain)) + " " + token + "\n";
  }
  const auto done = python(PYTHON_CHECK, input);
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, "ok\n");
}

TEST(Fernet, TokensOfTheReferenceImplementationOpenHere) {
  std::string input;
  const auto plains = plaintexts();
  for (const auto& plain : plains) input += (plain.empty() ? "-" : base64::encode(plain)) + "\n";
  const auto done = python(PYTHON_MAKE, input);
  ASSERT_EQ(done.exit_code, 0) << done.err;
  const auto newline = done.out.find('\n');
  const auto key = Fernet::from_key(done.out.substr(0, newline));
  ASSERT_TRUE(key);
  std::size_t at = newline + 1, count = 0;
  while (at < done.out.size()) {
    const auto end = done.out.find('\n', at);
    const auto line = done.out.substr(at, end - at);
    const auto space = line.find(' ');
    const auto opened = key->decrypt(line.substr(space + 1));
    ASSERT_TRUE(opened) << "token " << count;
    const auto expected = line.substr(0, space) == "-" ? std::string() : *base64::decode(line.substr(0, space));
    EXPECT_EQ(*opened, expected);
    at = end + 1;
    ++count;
  }
  EXPECT_EQ(count, plains.size());
}

TEST(Fernet, SameBytesAsTheReferenceForAGivenTimeAndIv) {
  // The reference's own building step with a fixed time and IV: the tokens must match byte for byte.
  const auto key_text = Fernet::generate_key();
  const std::string iv = "0123456789abcdef";
  const auto mine = Fernet::from_key(key_text)->encrypt_at("{\"type\":\"registered\"}", 1'700'000'000, iv);
  const auto done = python(
      "import sys\nfrom cryptography.fernet import Fernet\nk=sys.stdin.readline().strip()\n"
      "print(Fernet(k)._encrypt_from_parts(b'{\"type\":\"registered\"}', 1700000000, b'0123456789abcdef').decode())",
      key_text + "\n");
  ASSERT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, mine + "\n");
}

TEST(Fernet, RefusesWhatIsNotATokenOfItsKey) {
  const auto key = *Fernet::from_key(Fernet::generate_key());
  const auto other = *Fernet::from_key(Fernet::generate_key());
  const auto token = key.encrypt("{\"type\":\"hello\"}");
  ASSERT_EQ(key.decrypt(token), "{\"type\":\"hello\"}");

  auto flip = [](std::string text, std::size_t at) {
    text[at] = text[at] == 'A' ? 'B' : 'A';
    return text;
  };
  auto raw = *base64::decode_url(token);
  auto with_raw = [](std::string bytes) {
    auto text = base64::encode(bytes);
    for (auto& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
  };
  std::string wrong_version = raw;
  wrong_version[0] = '\x81';
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"another key", other.encrypt("{\"type\":\"hello\"}")},
      {"HMAC tampered", flip(token, token.size() - 6)},
      {"ciphertext tampered", flip(token, 40)},
      {"version byte", with_raw(wrong_version)},
      {"cut short", token.substr(0, token.size() - 8)},
      {"no ciphertext", with_raw(raw.substr(0, 25) + raw.substr(raw.size() - 32))},
      {"not base64", "%%%not-a-token%%%"},
      {"empty", ""},
      {"JSON", "{\"type\":\"register\"}"},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(key.decrypt(text)) << name;
  EXPECT_FALSE(Fernet::from_key("short"));
  EXPECT_FALSE(Fernet::from_key(std::string(44, '*')));
}

TEST(IpcFrames, ReassembledFromPiecesSplitAtEveryByte) {
  const std::vector<std::string> payloads = {"{\"type\":\"a\"}", "", std::string(70000, 'z'), "last"};
  std::string stream;
  for (const auto& p : payloads) stream += ipc::encode_frame(p);
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{4096}, stream.size()}) {
    ipc::FrameDecoder decoder(ipc::MAX_SERVER_FRAME);
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      decoder.feed(std::string_view(stream).substr(at, piece));
      while (auto payload = decoder.next()) got.push_back(*payload);
    }
    EXPECT_EQ(got, payloads) << "pieces of " << piece;
    EXPECT_FALSE(decoder.mid_frame());
  }
  // Every cut inside the header, and one inside the payload, of a single frame.
  const auto frame = ipc::encode_frame("{\"type\":\"x\"}");
  for (std::size_t cut = 1; cut < frame.size(); ++cut) {
    ipc::FrameDecoder decoder(ipc::MAX_SERVER_FRAME);
    decoder.feed(std::string_view(frame).substr(0, cut));
    EXPECT_FALSE(decoder.next()) << cut;
    EXPECT_TRUE(decoder.mid_frame());
    decoder.feed(std::string_view(frame).substr(cut));
    EXPECT_EQ(decoder.next(), "{\"type\":\"x\"}") << cut;
  }
}

TEST(IpcFrames, LengthLimitIsInclusiveAndRefusedFromTheHeaderAlone) {
  auto header = [](std::uint32_t n) { return ipc::encode_frame("").replace(0, 4, std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)}); };
  {
    ipc::FrameDecoder decoder(ipc::MAX_SERVER_FRAME);
    decoder.feed(header(ipc::MAX_SERVER_FRAME));
    EXPECT_FALSE(decoder.next());  // waits for the payload
    decoder.feed(std::string(ipc::MAX_SERVER_FRAME, 'x'));
    EXPECT_EQ(decoder.next()->size(), ipc::MAX_SERVER_FRAME);
  }
  for (std::uint32_t n : {ipc::MAX_SERVER_FRAME + 1, 0xffffffffu}) {
    ipc::FrameDecoder decoder(ipc::MAX_SERVER_FRAME);
    decoder.feed(header(n));
    EXPECT_THROW(decoder.next(), ipc::FrameTooLarge) << n;
  }
  // The largest JSON text the service takes, once encrypted, is the largest frame it reads.
  EXPECT_LE(Fernet::token_size(ipc::MAX_SERVER_JSON), ipc::MAX_SERVER_FRAME);
  EXPECT_GT(Fernet::token_size(ipc::MAX_SERVER_JSON + 1), ipc::MAX_SERVER_FRAME);
}

TEST(IpcBookkeeping, ConfigSecretsAreSingleUseExpireAndBelongToTheSessionsUser) {
  using Clock = ipc::PendingConfigs::Clock;
  using Refusal = ipc::PendingConfigs::Refusal;
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  ipc::PendingConfigs pending;
  const json config = {{"agent_id", "a"}};

  auto secret = pending.offer("s1", 1000, config, t0);
  EXPECT_EQ(std::get<json>(pending.take(secret, 1000, t0 + std::chrono::seconds(59))), config);
  EXPECT_EQ(std::get<Refusal>(pending.take(secret, 1000, t0 + std::chrono::seconds(59))), Refusal::unknown);

  secret = pending.offer("s1", 1000, config, t0);
  EXPECT_EQ(std::get<Refusal>(pending.take(secret, 1000, t0 + ipc::CONFIG_LIFETIME)), Refusal::expired);

  // Shown by the wrong user the secret is burnt: the right user can't use it after.
  secret = pending.offer("s1", 1000, config, t0);
  EXPECT_EQ(std::get<Refusal>(pending.take(secret, 1001, t0)), Refusal::wrong_user);
  EXPECT_EQ(std::get<Refusal>(pending.take(secret, 1000, t0)), Refusal::unknown);

  // Unfetched configurations don't pile up.
  for (int i = 0; i < 5; ++i) pending.offer("s" + std::to_string(i), 1000, config, t0);
  pending.offer("late", 1000, config, t0 + ipc::CONFIG_LIFETIME);
  EXPECT_EQ(pending.size(), 1u);
}

TEST(IpcBookkeeping, ATokenNamesTheSessionWhoseKeyMadeItForThatUserOnly) {
  ipc::SessionKeys keys;
  const auto alice = keys.admit("alice-1", 1000);
  const auto bob = keys.admit("bob-1", 1001);
  EXPECT_NE(alice, bob);
  const auto token = Fernet::from_key(alice)->encrypt("{\"type\":\"register\"}");
  const auto opened = keys.open_for(1000, token);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->first, "alice-1");
  EXPECT_FALSE(keys.open_for(1001, token));  // bob holding alice's key
  EXPECT_FALSE(keys.open_for(0, token));     // root is no exception
  // A new launch gets a new key; the old one no longer opens anything.
  const auto again = keys.admit("alice-1", 1000);
  EXPECT_NE(again, alice);
  EXPECT_FALSE(keys.open_for(1000, token));
}

TEST(IpcConnectionInfo, RoundTripsAndNamesUnknownTypes) {
  ipc::ConnectionInfo info;
  info.type = "unix_socket";
  info.socket_path = "/run/x/ipc.sock";
  const auto parsed = ipc::parse_connection_info(info.to_text());
  EXPECT_EQ(parsed.socket_path, info.socket_path);
  EXPECT_EQ(json::parse(info.to_text()), json::parse(R"({"type":"unix_socket","socket_path":"/run/x/ipc.sock","protocol_version":"1.0"})"));
  try {
    ipc::parse_connection_info(R"({"type":"pigeon"})");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown connection type: pigeon");
  }
}

TEST(IpcBookkeeping, ASecretIsRedeemedOnlyByTheProcessLaunchedWithIt) {
  using Clock = ipc::PendingConfigs::Clock;
  using Refusal = ipc::PendingConfigs::Refusal;
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  ipc::PendingConfigs pending;
  const json config = {{"agent_id", "a"}};
  auto secret = pending.offer("s1", 1000, config, t0);
  EXPECT_TRUE(pending.awaiting_process(secret));
  pending.bind(secret, 4321);
  EXPECT_FALSE(pending.awaiting_process(secret));
  // Another process of the same user is refused, and the secret is spent.
  EXPECT_EQ(std::get<Refusal>(pending.take(secret, 1000, t0, 4322)), Refusal::wrong_process);
  EXPECT_EQ(std::get<Refusal>(pending.take(secret, 1000, t0, 4321)), Refusal::unknown);
  secret = pending.offer("s1", 1000, config, t0);
  pending.bind(secret, 4321);
  EXPECT_EQ(std::get<json>(pending.take(secret, 1000, t0, 4321)), config);
  // A session whose user agent ended takes its waiting configurations with it.
  secret = pending.offer("s1", 1000, config, t0);
  pending.forget_session("s1");
  EXPECT_EQ(std::get<Refusal>(pending.take(secret, 1000, t0)), Refusal::unknown);
}

TEST(IpcMessages, AResultTooLargeForOneFrameGoesInPartsThatJoinToIt) {
  // Quotes, backslashes and characters outside ASCII make the parts' texts grow when escaped
  // again; each must still fit in one frame the service reads.
  std::string text;
  while (text.size() < (3u << 20)) text += "\"\\ line \xE2\x82\xAC \x01\n";
  json result = {{"stdout", text}, {"stderr", "\xff bad"}, {"exit_code", 0}, {"duration", 1.5}};
  json response = {{"type", "command_response"},
                   {"command", "run_bash_script_elevated"},
                   {"result", result},
                   {"request_context", {{"call_id", "c1"}}},
                   {"request_id", "r1"}};
  const auto messages = ipc::command_response_messages(response);
  ASSERT_GT(messages.size(), 2u);
  std::string joined;
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    EXPECT_LE(wire::dumps(messages[i]).size(), ipc::MAX_SERVER_JSON) << i;
    EXPECT_EQ(messages[i]["type"], "command_response_part");
    EXPECT_EQ(messages[i]["request_id"], "r1");
    EXPECT_EQ(messages[i]["index"], i);
    joined += messages[i]["data"].get<std::string>();
  }
  const auto& last = messages.back();
  EXPECT_EQ(last["type"], "command_response");
  EXPECT_FALSE(last.contains("result"));
  EXPECT_EQ(last["result_parts"], messages.size() - 1);
  EXPECT_EQ(last["request_context"]["call_id"], "c1");
  EXPECT_EQ(*wire::parse(joined), *wire::parse(wire::dumps(result)));

  const json small = {{"type", "command_response"}, {"result", {{"stdout", "hi"}}}, {"request_id", "r2"}};
  EXPECT_EQ(ipc::command_response_messages(small), std::vector<json>{small});
}

TEST(IpcMessages, DeepJsonIsRefusedNotRecursedInto) {
  for (const std::size_t depth : {std::size_t{2000}, std::size_t{300000}}) {
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    const std::string object = "{\"type\": \"x\", \"data\": " + deep + "}";
    EXPECT_FALSE(ipc::parse_plain(object)) << depth;
    const auto key = Fernet::from_key(Fernet::generate_key());
    EXPECT_FALSE(ipc::open_token(*key, key->encrypt(object))) << depth;
  }
  EXPECT_TRUE(ipc::parse_plain("{\"type\": \"get_config\", \"data\": [[[[1]]]]}"));
}
