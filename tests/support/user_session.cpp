#include "support/user_session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace tamber::testing {
namespace {

// Reports the session and records its calls.
void write_loginctl(const std::string& bin, const TestUser& user, const std::string& record, const std::string& display) {
  const std::string script = "#!/bin/sh\necho \"$*\" >> '" + record +
                             "'\n"
                             "case \"$1\" in\n"
                             "  list-sessions) echo '" + std::string(SESSION) + " " +
                             std::to_string(user.account.credentials.uid) + " " + user.name +
                             " seat0 tty7' ;;\n"
                             "  show-session) printf 'Type=x11\\nState=active\\nDisplay=" + display + "\\n' ;;\n"
                             "  *) exit 1 ;;\n"
                             "esac\n";
  write_file(bin + "/loginctl", script);
  ::chmod((bin + "/loginctl").c_str(), 0755);
}

// This machine's root seen through links, less /.dockerenv.
void write_root_without_container_mark(const std::string& root) {
  for (const auto& entry : std::filesystem::directory_iterator("/")) {
    const auto name = entry.path().filename().string();
    if (name == ".dockerenv") continue;
    std::filesystem::create_directory_symlink(entry.path(), root + "/" + name);
  }
}

}  // namespace

TestUser::TestUser() : name("tbua" + std::to_string(::getpid())) {
  created = subprocess::run({"useradd", "--create-home", "--shell", "/bin/sh", name}).exit_code == 0;
  if (created) account = *subprocess::lookup_account(name);
}

TestUser::~TestUser() {
  if (!created) return;
  subprocess::run({"pkill", "-KILL", "-u", name});
  subprocess::run({"userdel", "--remove", name});
}

std::map<std::string, std::string> service_environment(RegisteredAgent& a, const TestUser& user,
                                                       const std::string& display) {
  const auto bin = a.dir / "bin";
  const auto root = a.dir / "root";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(root);
  write_loginctl(bin, user, a.dir / "loginctl.calls", display);
  write_root_without_container_mark(root);
  // The agent's files must be reachable by the user (the temporary directory is private).
  ::chmod(a.dir.path().c_str(), 0755);
  const char* path = std::getenv("PATH");
  return {{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}, {"TAMBERLINE_SYSTEM_ROOT", root}};
}

bool start_with_user_agent(RegisteredAgent& a, const TestUser& user, const std::string& display) {
  a.start({"--debug"}, service_environment(a, user, display));
  return a.agent->wait_for_log("Registered client session: " + std::string(SESSION), std::chrono::seconds(30));
}

std::vector<procfs::Process> user_agents_of(subprocess::UserId uid) {
  std::vector<procfs::Process> found;
  for (auto& p : procfs::list_processes()) {
    if (p.uid != uid || p.state == 'Z') continue;
    for (const auto& arg : p.cmdline)
      if (arg == "--user-agent") {
        found.push_back(p);
        break;
      }
  }
  return found;
}

std::string user_agent_logs(const TestUser& user) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(user.account.home, ec))
    if (entry.path().filename().string().starts_with("tamberline_useragent_"))
      text += "== " + entry.path().string() + "\n" + read_file(entry.path().string());
  return text;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace tamber::testing
