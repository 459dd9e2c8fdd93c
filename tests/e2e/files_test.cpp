// File management through the development server and the real agent.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "support/base64.hpp"
#include "support/harness.hpp"

using namespace tamber::testing;
using namespace std::chrono_literals;
using tamber::json;

namespace {

std::string sha256(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

struct Files : ::testing::Test {
  TempDir dir;
  std::string conf = dir / "conf";
  std::string data = dir / "data";
  Devserver server{dir};
  std::unique_ptr<ChildProcess> agent;
  std::string id;
  int calls = 0;
  mode_t started_umask = 022;  // the mask the agent is started with

  void SetUp() override {
    std::filesystem::create_directories(data);
    server.provision(conf);
    const mode_t own = ::umask(started_umask);
    agent = start_agent(conf, dir / "agent.log", {"--cli", "--debug"});
    ::umask(own);
    auto regs = server.messages("register", 1, 30);
    ASSERT_EQ(regs.size(), 1u) << agent->log();
    id = regs[0]["agent_id"];
  }
  void TearDown() override {
    agent->signal(SIGTERM);
    agent->wait(5s);
  }
  json call(const std::string& function, json args, json kwargs = nullptr) {
    json message = {{"type", "call"}, {"function", function}, {"args", std::move(args)},
                    {"call_id", "c" + std::to_string(++calls)}};
    if (!kwargs.is_null()) message["kwargs"] = std::move(kwargs);
    auto reply = server.send(id, message, "call_id", 60);
    EXPECT_TRUE(reply.contains("reply")) << reply;
    return reply.contains("reply") ? reply["reply"]["result"] : json();
  }

  // New files take 0666 less the mask the agent was started with, whole or in chunks; a file
  // replaced keeps its mode; folders and what operators run (scripts, terminals) get the usual
  // 022.
  void expect_operator_modes() {
    const auto mode = [](const std::string& path) {
      struct stat st{};
      EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
      return st.st_mode & 07777;
    };
    const mode_t fresh = 0666 & ~started_umask;
    ASSERT_EQ(call("upload_file", {data + "/new/whole.txt", tamber::base64::encode("whole")})["success"], true);
    EXPECT_EQ(mode(data + "/new/whole.txt"), fresh);
    EXPECT_EQ(mode(data + "/new"), 0755u);
    const auto chunked = [&](const std::string& path, bool overwrite) {
      const json started = call("start_chunked_upload", {path, 6, overwrite});
      ASSERT_EQ(started["success"], true) << started;
      call("upload_chunk", {started["session_id"], tamber::base64::encode("pieces"), 0});
      ASSERT_EQ(call("finalize_chunked_upload", {started["session_id"]})["success"], true);
    };
    chunked(data + "/chunked.bin", false);
    EXPECT_EQ(mode(data + "/chunked.bin"), fresh);
    write_file(data + "/kept.txt", "old");
    ::chmod((data + "/kept.txt").c_str(), 0640);
    ASSERT_EQ(call("upload_file", {data + "/kept.txt", tamber::base64::encode("new"), true})["success"], true);
    EXPECT_EQ(mode(data + "/kept.txt"), 0640u);
    chunked(data + "/kept.txt", true);
    EXPECT_EQ(mode(data + "/kept.txt"), 0640u);
    EXPECT_EQ(read_file(data + "/kept.txt"), "pieces");

    EXPECT_EQ(call("run_bash_script", {"umask"})["stdout"], "0022\n");
    ASSERT_EQ(call("create_terminal_session", {"modes"})["success"], true);
    call("send_terminal_input", {"modes", "umask\n"});
    std::string shown;
    for (int i = 0; i < 100 && shown.find("0022") == std::string::npos; ++i) {
      shown += call("get_terminal_output", {"modes", 0.005}).value("output", "");
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(shown.find("0022"), std::string::npos) << shown;
    call("terminate_terminal_session", {"modes"});
  }
};

// An agent started by hand under a private mask.
struct FilesStartedUnder077 : Files {
  FilesStartedUnder077() { started_umask = 077; }
};

}  // namespace

TEST_F(Files, NewFilesTakeTheUsualModes) { expect_operator_modes(); }
TEST_F(FilesStartedUnder077, NewFilesTakeItsMaskWhatOperatorsRunTheUsualOne) { expect_operator_modes(); }

TEST_F(Files, FiftyMebibytesUpAndDownInChunks) {
  std::string original(50u << 20, '\0');
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i < original.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(original.data() + i, &v, 8);
  }
  const std::string target = data + "/big.bin";
  auto started = call("start_chunked_upload", {target, original.size()});
  ASSERT_EQ(started["success"], true) << started;
  const std::string session = started["session_id"];
  const std::size_t piece = 512u << 10;
  for (std::size_t off = 0, i = 0; off < original.size(); off += piece, ++i) {
    auto r = call("upload_chunk", {session, tamber::base64::encode(std::string_view(original).substr(off, piece)), i});
    ASSERT_EQ(r["success"], true) << r;
  }
  auto finished = call("finalize_chunked_upload", {session});
  ASSERT_EQ(finished["file_size"], original.size()) << finished;

  auto download = call("start_chunked_download", json::array({target}));
  ASSERT_EQ(download["total_chunks"], 100);
  std::string received;
  for (int i = 0; i < 100; ++i) {
    auto chunk = call("get_download_chunk", {download["session_id"], i});
    ASSERT_EQ(chunk["success"], true);
    received += *tamber::base64::decode(chunk["chunk_data"].get<std::string>());
    EXPECT_EQ(chunk["is_final"], i == 99);
  }
  EXPECT_EQ(call("finalize_chunked_download", {download["session_id"]})["chunks_sent"], 100);
  EXPECT_TRUE(sha256(received) == sha256(original));
}

TEST_F(Files, UploadPiecesKeepArrivalOrderAndSizesAreReportedNotEnforced) {
  auto started = call("start_chunked_upload", {data + "/order.txt", 10});
  const json session = started["session_id"];
  for (auto [text, index] : std::vector<std::pair<std::string, int>>{{"two-", 2}, {"zero-", 0}, {"one-the-rest", 1}})
    call("upload_chunk", {session, tamber::base64::encode(text), index});
  auto done = call("finalize_chunked_upload", {session});
  EXPECT_EQ(read_file(data + "/order.txt"), "two-zero-one-the-rest");
  EXPECT_EQ(done["file_size"], 21);
  EXPECT_EQ(call("upload_chunk", {session, "", 0})["error"], "Invalid session_id");
}

TEST_F(Files, AShortUploadIsAFailureThatKeepsWhatCame) {
  const std::string target = data + "/short.txt";
  auto started = call("start_chunked_upload", {target, 10});
  const json session = started["session_id"];
  call("upload_chunk", {session, tamber::base64::encode("hello"), 0});
  EXPECT_EQ(call("finalize_chunked_upload", {session}),
            (json{{"success", false}, {"session_id", session}, {"bytes_received", 5}, {"total_size", 10},
                  {"error", "Upload incomplete: received 5 of 10 bytes"}}));
  EXPECT_FALSE(std::filesystem::exists(target));
  // The missing piece sent afterwards completes it.
  call("upload_chunk", {session, tamber::base64::encode("world"), 1});
  EXPECT_EQ(call("finalize_chunked_upload", {session})["success"], true);
  EXPECT_EQ(read_file(target), "helloworld");
}

TEST_F(Files, DownloadChunkRangesAndEmptyFiles) {
  write_file(data + "/odd.bin", std::string(524289, 'x'));
  write_file(data + "/empty.bin", "");
  auto odd = call("start_chunked_download", json::array({data + "/odd.bin"}));
  EXPECT_EQ(odd["total_chunks"], 2);
  auto last = call("get_download_chunk", {odd["session_id"], 1});
  EXPECT_EQ(last["chunk_size"], 1);
  EXPECT_EQ(last["is_final"], true);
  auto empty = call("start_chunked_download", json::array({data + "/empty.bin"}));
  EXPECT_EQ(empty["total_chunks"], 0);
  EXPECT_EQ(call("get_download_chunk", {empty["session_id"], 0})["error"], "Invalid chunk_index 0. Valid range: 0--1");
  EXPECT_EQ(call("get_download_chunk", {odd["session_id"], -1})["error"], "Invalid chunk_index -1. Valid range: 0-1");

  // Content is read and encoded a slice at a time: chunks that are not a multiple of three long
  // and span several slices, a whole-file download, and a chunk size far past the file's end.
  std::string content(300001, '\0');
  std::mt19937 rng(9);
  for (auto& c : content) c = static_cast<char>(rng());
  write_file(data + "/slices.bin", content);
  auto sliced = call("start_chunked_download", json::array({data + "/slices.bin", 200003}));
  ASSERT_EQ(sliced["total_chunks"], 2);
  std::string joined;
  for (int i = 0; i < 2; ++i) joined += *tamber::base64::decode(call("get_download_chunk", {sliced["session_id"], i})["chunk_data"].get<std::string>());
  EXPECT_TRUE(joined == content);
  EXPECT_TRUE(*tamber::base64::decode(call("download_file", json::array({data + "/slices.bin"}))["file_content"].get<std::string>()) == content);
  auto vast = call("start_chunked_download", json::array({data + "/slices.bin", 1LL << 40}));
  auto whole = call("get_download_chunk", {vast["session_id"], 0});
  EXPECT_EQ(whole["chunk_size"], 300001) << whole.value("error", "");
  EXPECT_EQ(whole["is_final"], true);
}

// After each chunk the agent reads the next one ahead; a chunk asked for must still be the
// file as it is at that moment, whatever happened to it since the read.
TEST_F(Files, ChunksReadAheadFollowChangesToTheFile) {
  const std::size_t chunk = 4096;
  const auto set_mtime = [](const std::string& path, const struct stat& like) {
    const timespec times[2] = {like.st_atim, like.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const struct stat& before)> change;
    std::string second;  // chunk 1 afterwards; empty: the call fails
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const std::string&, const struct stat&) {}, std::string(chunk, 'a')},
      {"rewritten in place, modification time put back",
       [&](const std::string& path, const struct stat& before) {
         const int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, std::string(chunk, 'b').data(), chunk, chunk), static_cast<ssize_t>(chunk));
         ::close(fd);
         set_mtime(path, before);
       },
       std::string(chunk, 'b')},
      {"replaced by a file of the same size and times",
       [&](const std::string& path, const struct stat& before) {
         write_file(path + ".new", std::string(3 * chunk, 'c'));
         set_mtime(path + ".new", before);
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
       },
       std::string(chunk, 'c')},
      {"cut short", [&](const std::string& path, const struct stat&) { ASSERT_EQ(::truncate(path.c_str(), chunk + 10), 0); },
       std::string(10, 'a')},
      {"removed", [](const std::string& path, const struct stat&) { ::unlink(path.c_str()); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = data + "/ahead.bin";
    write_file(path, std::string(3 * chunk, 'a'));
    std::this_thread::sleep_for(100ms);  // a file changed in the last 50 ms is not read ahead
    struct stat before{};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    auto session = call("start_chunked_download", json::array({path, chunk}))["session_id"];
    EXPECT_EQ(call("get_download_chunk", {session, 0})["chunk_size"], chunk);
    // The change comes after chunk 1 was read ahead: the stale copy must not be served.
    ASSERT_TRUE(agent->wait_for_log("Read chunk 1 of download " + session.get<std::string>() + " ahead", 10s)) << agent->log();
    c.change(path, before);
    auto second = call("get_download_chunk", {session, 1});
    if (c.second.empty()) {
      EXPECT_EQ(second["success"], false) << second;
    } else {
      ASSERT_EQ(second["success"], true) << second;
      EXPECT_EQ(*tamber::base64::decode(second["chunk_data"].get<std::string>()), c.second);
    }
    EXPECT_EQ(call("finalize_chunked_download", {session})["chunks_sent"], c.second.empty() ? 1 : 2);
  }
}

TEST_F(Files, WholeFilesDirectoriesAndNonAsciiNames) {
  const std::string name = data + "/a/b/r\xc3\xa9sum\xc3\xa9 \xf0\x9f\x98\x80.txt";
  auto up = call("upload_file", {name, tamber::base64::encode("hello")});
  EXPECT_EQ(up["success"], true) << up;
  EXPECT_EQ(up["path"], name);
  EXPECT_EQ(call("upload_file", {name, tamber::base64::encode("again")})["error"], "File already exists and overwrite is False");
  EXPECT_EQ(call("upload_file", {name, tamber::base64::encode("again")}, {{"overwrite", true}})["success"], true);
  auto listing = call("list_directory", json::array({data + "/a/b"}));
  ASSERT_EQ(listing["files"].size(), 1u);
  EXPECT_EQ(listing["files"][0]["name"], "r\xc3\xa9sum\xc3\xa9 \xf0\x9f\x98\x80.txt");
  EXPECT_EQ(*tamber::base64::decode(call("download_file", json::array({name}))["file_content"].get<std::string>()), "again");

  EXPECT_EQ(call("create_directory", json::array({name}))["status"], "exists");
  EXPECT_EQ(call("create_directory", json::array({data + "/new/deep"}))["status"], "created");
  EXPECT_EQ(call("rename_file", {data + "/new", data + "/moved/here"})["success"], true);
  EXPECT_EQ(call("rename_file", {data + "/new", data + "/x"})["error"], "Source path does not exist");
  EXPECT_EQ(call("remove_path", json::array({data + "/moved"}))["status"], "deleted");
  EXPECT_EQ(call("delete_file", json::array({data + "/moved"})), call("remove_path", json::array({data + "/moved"})));
  EXPECT_EQ(call("get_file_info", json::array({data + "/nope"}))["error"], "Path does not exist");
  auto info = call("get_file_info", json::array({name}))["info"];
  EXPECT_EQ(info["type"], "file");
  // The agent made the file with the umask it was started with (the test runner's).
  const mode_t mask = ::umask(0);
  ::umask(mask);
  char expected[8];
  std::snprintf(expected, sizeof expected, "%o", 0666 & ~mask);
  EXPECT_EQ(info["permissions"], expected);
}

TEST_F(Files, BindingRulesAndBadInputAnswerInTheErrorForm) {
  // args given as an object are named arguments; positional wins over kwargs.
  auto named = call("list_directory", json{{"path", data}});
  EXPECT_EQ(named["path"], data);
  write_file(data + "/b/marker", "");
  auto positional = call("list_directory", json::array({data}), json{{"path", data + "/b"}});
  EXPECT_EQ(positional["path"], data);
  auto missing = call("get_file_info", json::array());
  EXPECT_NE(missing["error"].get<std::string>().find("file_path"), std::string::npos) << missing;

  // Bad input is answered in the error form: success false (none for a missing function and for
  // a listing, which have no success key) and an error text, the exact one where it is fixed.
  auto d = call("start_chunked_download", json::array({data + "/b/marker"}));
  const struct {
    const char* function;
    json args;
    const char* error;  // null: any text
    bool success_key;   // the answer says success false
  } bad[] = {
      {"no_such_function", json::array(), "Function no_such_function not found", false},
      {"list_directory", json::array({42}), nullptr, false},
      {"get_file_info", json::array({42}), nullptr, true},
      {"upload_file", {data + "/x", "not base64!!"}, nullptr, true},
      {"get_download_chunk", {d["session_id"], "0"}, nullptr, true},
      {"finalize_chunked_upload", json::array({"nope"}), "Invalid session_id", true},
      {"download_file", json::array({data}), "Path is not a file", true},
  };
  for (const auto& c : bad) {
    const json r = call(c.function, c.args);
    ASSERT_TRUE(r.is_object() && r.contains("error") && r["error"].is_string()) << c.function << " " << r;
    if (c.error) {
      EXPECT_EQ(r["error"], c.error) << c.function;
    }
    EXPECT_EQ(r.contains("success"), c.success_key) << c.function;
    EXPECT_EQ(r.value("success", false), false) << c.function;
  }
  EXPECT_FALSE(std::filesystem::exists(data + "/x"));
  EXPECT_EQ(call("list_directory", json::array({data + "/b/marker"}))["path"], data + "/b/marker");
  // A call without call_id is answered with null.
  auto reply = server.control("POST", "/control/agents/" + id + "/send",
                              json{{"message", {{"type", "call"}, {"function", "get_file_info"}, {"args", {"/"}}}}});
  EXPECT_EQ(reply["sent"], true);
  EXPECT_TRUE(eventually([&] {
    bool null_answered = false;
    for (auto& r : server.messages("result", 0, 0, id)) null_answered |= r["message"]["call_id"].is_null();
    return null_answered;
  }, 2s));
}

// What a local user who owns a directory can plant at the last component of a path the operator
// writes to: a link to a root-only file, a dangling link, a FIFO. The write must never land on
// what the link names, never hang on the FIFO, and the agent must go on answering at once.
TEST_F(Files, PlantedLinksAndFifosNeverRedirectOrHangAWrite) {
  const std::string victims = dir / "victims";
  std::filesystem::create_directories(victims);
  const std::string victim = victims + "/shadow", absent = victims + "/not-there";
  write_file(victim, "root only\n");
  ::chmod(victim.c_str(), 0600);
  enum class Plant { link, dangling, fifo };
  auto plant = [&](Plant kind, const std::string& at) {
    std::filesystem::remove(at);
    if (kind == Plant::link) std::filesystem::create_symlink(victim, at);
    if (kind == Plant::dangling) std::filesystem::create_symlink(absent, at);
    if (kind == Plant::fifo) {
      ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
    }
  };
  auto chunked = [&](const std::string& at, bool overwrite) {
    auto s = call("start_chunked_upload", {at, 3, overwrite});
    if (s["success"] != true) return s;
    call("upload_chunk", {s["session_id"], tamber::base64::encode("new"), 0});
    return call("finalize_chunked_upload", {s["session_id"]});
  };
  struct Case {
    const char* what;
    Plant kind;
    std::function<json(const std::string&)> act;
    std::string error;  // "" when the write succeeds and replaces the planted thing
  };
  const std::string exists = "File already exists and overwrite is False";
  auto upload = [&](bool ow) { return [&, ow](const std::string& at) { return call("upload_file", {at, tamber::base64::encode("new"), ow}); }; };
  auto upload_chunked = [&](bool ow) { return [&, ow](const std::string& at) { return chunked(at, ow); }; };
  const Case cases[] = {
      {"upload over a link", Plant::link, upload(true), ""},
      {"upload, no overwrite, link", Plant::link, upload(false), exists},
      {"upload over a dangling link", Plant::dangling, upload(true), ""},
      {"upload, no overwrite, dangling link", Plant::dangling, upload(false), exists},
      {"upload over a FIFO", Plant::fifo, upload(true), "Not a regular file"},
      {"chunked upload over a link", Plant::link, upload_chunked(true), ""},
      {"chunked upload, no overwrite, dangling link", Plant::dangling, upload_chunked(false), exists},
      {"chunked upload over a FIFO", Plant::fifo, upload_chunked(true), "Not a regular file"},
      {"rename onto a dangling link", Plant::dangling,
       [&](const std::string& at) { write_file(data + "/src", "new"); return call("rename_file", {data + "/src", at}); },
       "Destination path already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string at = data + "/planted";
    plant(c.kind, at);
    const json r = c.act(at);
    if (c.error.empty()) {
      EXPECT_EQ(r["success"], true) << r;
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(at))) << "the link was not replaced";
      EXPECT_EQ(read_file(at), "new");
    } else {
      EXPECT_EQ(r["success"], false) << r;
      EXPECT_NE(r.value("error", std::string()).find(c.error), std::string::npos) << r;
    }
    EXPECT_EQ(read_file(victim), "root only\n");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(absent))) << "a write went through a dangling link";
    if (c.kind == Plant::fifo && !c.error.empty()) {
      EXPECT_TRUE(std::filesystem::is_fifo(at));
    }
    // The agent is free: a quick call is answered at once.
    auto quick = server.send(id, json{{"type", "call"}, {"function", "get_file_info"}, {"args", {"/"}}, {"call_id", "quick"}},
                             "call_id", 1);
    EXPECT_EQ(quick["reply"]["result"]["success"], true) << quick;
  }
  EXPECT_EQ(call("create_directory", json::array({data + "/planted"}))["status"], "exists");
  std::filesystem::remove(data + "/planted");
  std::filesystem::create_symlink(absent, data + "/planted");
  EXPECT_EQ(call("create_directory", json::array({data + "/planted"}))["status"], "exists");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(absent)));
}

// remove_path walks a tree while a local user swaps its directories for links to a directory of
// root's: what the links name must survive; the tree itself goes.
TEST_F(Files, RemovePathNeverFollowsADirectorySwappedForALink) {
  const std::string victim = dir / "precious";
  std::filesystem::create_directories(victim);
  for (int i = 0; i < 50; ++i) write_file(victim + "/keep" + std::to_string(i), "x");
  const std::string tree = data + "/tree";
  constexpr int DIRS = 300;
  for (int d = 0; d < DIRS; ++d) {
    const std::string sub = tree + "/d" + std::to_string(d);
    std::filesystem::create_directories(sub + "/inner");
    for (int f = 0; f < 10; ++f) write_file(sub + "/inner/f" + std::to_string(f), "y");
  }
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      for (int d = 0; d < DIRS && !stop; ++d) {
        const std::string sub = tree + "/d" + std::to_string(d) + "/inner";
        std::error_code ec;
        if (std::filesystem::is_directory(std::filesystem::symlink_status(sub, ec))) {
          std::filesystem::rename(sub, sub + ".was", ec);
          std::filesystem::create_directory_symlink(victim, sub, ec);
        }
      }
    }
  });
  auto removed = call("remove_path", json::array({tree}));
  stop = true;
  swapper.join();
  // The swapper may have raced the last directory's removal; what matters is the victim.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(std::filesystem::exists(victim + "/keep" + std::to_string(i))) << i << " " << removed;
  EXPECT_TRUE(std::filesystem::is_directory(victim));
}

namespace {

// The files a chunked upload keeps in the temporary directory until it is finalised.
std::vector<std::string> upload_temps(const std::string& session) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
    if (e.path().filename().string().starts_with("upload_" + session + "_")) found.push_back(e.path());
  return found;
}

}  // namespace

TEST_F(Files, ChunkedTransfersRefusedCancelledAndFinalisedAcrossFileSystems) {
  using tamber::base64::encode;
  // An existing file is not overwritten unless asked, and stays as it was.
  const std::string existing = data + "/existing.txt";
  write_file(existing, "old");
  EXPECT_EQ(call("start_chunked_upload", {existing, 3})["error"], "File already exists and overwrite is False");
  EXPECT_EQ(read_file(existing), "old");

  // A cancelled upload leaves neither its received data nor the target, and its session is gone.
  const std::string cancelled = data + "/cancelled.bin";
  const std::string upload = call("start_chunked_upload", {cancelled, 6})["session_id"];
  ASSERT_EQ(call("upload_chunk", {upload, encode("abc"), 0})["success"], true);
  EXPECT_EQ(upload_temps(upload).size(), 1u);
  EXPECT_EQ(call("cancel_chunked_upload", {upload})["success"], true);
  EXPECT_TRUE(upload_temps(upload).empty());
  EXPECT_FALSE(std::filesystem::exists(cancelled));
  EXPECT_EQ(call("upload_chunk", {upload, encode("def"), 1})["error"], "Invalid session_id");

  // A cancelled download's session is gone too.
  const std::string download = call("start_chunked_download", {existing, 1})["session_id"];
  EXPECT_EQ(call("get_download_chunk", {download, 0})["success"], true);
  EXPECT_EQ(call("cancel_chunked_download", {download})["success"], true);
  EXPECT_EQ(call("get_download_chunk", {download, 1})["error"], "Invalid session_id");

  // The received file is put in place on another file system (a tmpfs) than the one it was
  // received on: copied whole, and the received copy removed.
  struct stat shm{}, tmp{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(std::filesystem::temp_directory_path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "/dev/shm is not another file system here";
  const std::string elsewhere = "/dev/shm/tamberline-files-" + std::to_string(::getpid());
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove{elsewhere};
  const std::string target = elsewhere + "/moved.bin";
  const std::string moved = call("start_chunked_upload", {target, 6})["session_id"];
  ASSERT_EQ(call("upload_chunk", {moved, encode("abc"), 0})["success"], true);
  ASSERT_EQ(call("upload_chunk", {moved, encode("def"), 1})["success"], true);
  const json done = call("finalize_chunked_upload", {moved});
  EXPECT_EQ(done["success"], true) << done;
  EXPECT_EQ(done["file_size"], 6);
  EXPECT_EQ(read_file(target), "abcdef");
  EXPECT_TRUE(upload_temps(moved).empty());
}
