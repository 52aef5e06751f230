#include "bench/support/bot_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/fake_bot_api.h"

namespace bench {

bool ParseTargetOption(const std::string& key, const std::string& value, BotTarget& target) {
  if (key == "--bot") {
    target.bot = value;
  } else if (key == "--pg-host") {
    target.pgHost = value;
  } else if (key == "--pg-port") {
    target.pgPort = value;
  } else if (key == "--pg-user") {
    target.pgUser = value;
  } else if (key == "--pg-name") {
    target.pgName = value;
  } else if (key == "--pool") {
    target.pool = value;
  } else {
    return false;
  }
  return true;
}

std::string ResolveBot(BotTarget& target) {
  if (target.bot.empty()) return "--bot is required";
  char resolved[PATH_MAX];
  if (!realpath(target.bot.c_str(), resolved)) return "no bot at " + target.bot;
  target.bot = resolved;
  return "";
}

Env Unpaced() { return {{"TG_CHAT_RATE", "0"}, {"TG_GROUP_RATE", "0"}, {"TG_GLOBAL_RATE", "0"}}; }

Child StartBot(const BotTarget& target, const std::string& dirPrefix, const std::string& apiUrl, const Env& extra) {
  std::string tmpl = "/tmp/" + dirPrefix + ".XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "bench: mkdtemp failed\n");
    std::exit(1);
  }
  Child c;
  c.dir = tmpl;
  const std::string logPath = c.dir + "/bot.out";
  c.pid = fork();
  if (c.pid < 0) {
    std::fprintf(stderr, "bench: fork failed\n");
    std::exit(1);
  }
  if (c.pid == 0) {
    if (chdir(c.dir.c_str()) != 0) _exit(127);
    FILE* out = std::fopen(logPath.c_str(), "w");
    if (!out) _exit(127);
    dup2(fileno(out), 1);
    dup2(fileno(out), 2);
    clearenv();
    setenv("PATH", "/usr/bin:/bin", 1);
    setenv("TG_TOKEN", testsupport::kTestToken, 1);
    setenv("TG_API_URL", apiUrl.c_str(), 1);
    setenv("PSQL_USER", target.pgUser.c_str(), 1);
    setenv("PSQL_PASS", "", 1);
    setenv("PSQL_HOST", (target.pgHost + ":" + target.pgPort).c_str(), 1);
    setenv("PSQL_NAME", target.pgName.c_str(), 1);
    if (!target.pool.empty()) setenv("PSQL_POOL_SIZE", target.pool.c_str(), 1);
    setenv("MONGO_USER", "bench", 1);
    setenv("MONGO_PASS", "bench", 1);
    setenv("MONGO_HOST", "127.0.0.1", 1);
    setenv("DEBUG", "false", 1);
    setenv("NO_COLOR", "1", 1);
    for (const auto& [name, value] : extra) setenv(name.c_str(), value.c_str(), 1);
    execl(target.bot.c_str(), target.bot.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return c;
}

bool Alive(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

void StopBot(Child& c, std::chrono::milliseconds grace) {
  if (c.pid <= 0) return;
  kill(c.pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(c.pid, &status, WNOHANG) == c.pid) {
      c.pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(c.pid, SIGKILL);
  waitpid(c.pid, nullptr, 0);
  c.pid = -1;
}

}  // namespace bench
