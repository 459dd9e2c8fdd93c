// The chunked upload's finalisation across file systems, killed at random moments: the target
// is always the old file or the new one, whole. The work runs in a child process (this test
// binary again, in its worker role) that is killed with SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "runtime/function_registry.hpp"
#include "runtime/function_state.hpp"
#include "runtime/functions/core/filesystem.hpp"
#include "support/base64.hpp"
#include "support/temp_dir.hpp"

using namespace tamber;
using tamber::testing::read_file;
using tamber::testing::TempDir;
using tamber::testing::write_file;

namespace {

constexpr std::size_t SIZE = 8u << 20;

// The calls of one test share what the functions keep between calls, as a service's do.
json call(runtime::FunctionRegistry& functions, asio::io_context& loop, const std::string& name, json args) {
  static const auto state = std::make_shared<runtime::FunctionState>();
  runtime::CallContext context;
  context.state = state;
  json result;
  asio::co_spawn(loop, functions.find(name)->fn(std::move(args), context), [&](std::exception_ptr e, runtime::Answer r) {
    if (e) std::rethrow_exception(e);
    result = std::get<json>(std::move(r));
  });
  loop.restart();
  loop.run();
  return result;
}

}  // namespace

// The worker role: uploads SIZE bytes of 'n' to TAMBER_FINALIZE_TARGET and finalises.
TEST(FinalizeWorker, UploadAndFinalise) {
  const char* target = std::getenv("TAMBER_FINALIZE_TARGET");
  if (!target) GTEST_SKIP() << "the worker role of CrossFileSystemFinalisation";
  runtime::FunctionRegistry functions;
  runtime::functions::core::register_filesystem_functions(functions);
  asio::io_context loop;
  const json started = call(functions, loop, "start_chunked_upload", json{{"file_path", target}, {"total_size", SIZE}, {"overwrite", true}});
  ASSERT_EQ(started["success"], true) << started;
  const std::string piece = base64::encode(std::string(1u << 20, 'n'));
  for (std::size_t i = 0; i < SIZE >> 20; ++i)
    call(functions, loop, "upload_chunk", json{{"session_id", started["session_id"]}, {"chunk_data", piece}, {"chunk_index", i}});
  const json done = call(functions, loop, "finalize_chunked_upload", json{{"session_id", started["session_id"]}});
  ASSERT_EQ(done["success"], true) << done;
  std::_Exit(0);
}

TEST(CrossFileSystemFinalisation, KilledAtAnyMomentLeavesTheOldOrTheNewFileWhole) {
  TempDir temp;  // where the received pieces go (TMPDIR)
  struct stat shm{}, tmp{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(temp.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "needs /dev/shm on another file system than the temporary directory";
  const std::string dir = "/dev/shm/tamberline-finalise-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string target = dir + "/target";
  const std::string old_content(SIZE, 'o'), new_content(SIZE, 'n');
  auto start_worker = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("TAMBER_FINALIZE_TARGET", target.c_str(), 1);
      ::setenv("TMPDIR", temp.path().c_str(), 1);
      ::execl("/proc/self/exe", "unit_tests", "--gtest_filter=FinalizeWorker.*", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return child;
  };
  // How long a whole run takes on this machine (a sanitizer build is many times slower): the
  // kills are spread over that.
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t whole = start_worker();
  int status = 0;
  ::waitpid(whole, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the worker failed on its own";
  ASSERT_EQ(read_file(target), new_content);
  const auto run_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  std::mt19937 rng(11);
  int whole_new = 0;
  // 200 rounds, or as many as a minute allows on a slow (sanitizer) build, but at least 20.
  const auto rounds_started = std::chrono::steady_clock::now();
  int rounds = 0;
  for (int round = 0; round < 200 && (round < 20 || std::chrono::steady_clock::now() - rounds_started < std::chrono::minutes(1));
       ++round, ++rounds) {
    write_file(target + ".put", old_content);
    std::filesystem::rename(target + ".put", target);
    const pid_t child = start_worker();
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (run_us + run_us / 5 + 1)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const std::string now = read_file(target);
    ASSERT_TRUE(now == old_content || now == new_content) << "round " << round << ": " << now.size() << " bytes, mixed";
    whole_new += now == new_content;
  }
  std::filesystem::remove_all(dir);
  // Both outcomes happened, so kills landed before and after the rename.
  EXPECT_GT(whole_new, 0);
  EXPECT_LT(whole_new, rounds);
}
