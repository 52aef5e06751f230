// build/bot as a child process of a benchmark driver: its options, start and stop.
#include "bench/support/bot_child.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "support/fake_bot_api.h"

namespace bench {

// False means the option was not taken, which lets a driver try its own options next. A repeated
// option overwrites the earlier value, except --bot-env, which adds up.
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
  } else if (key == "--bot-cpus") {
    target.cpus = value;
  } else if (key == "--bot-env") {
    // Splits at the first '=', so "A=b=c" sets A to "b=c" and "A=" sets it to an empty value.
    const size_t eq = value.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    target.env.emplace_back(value.substr(0, eq), value.substr(eq + 1));
  } else {
    return false;
  }
  return true;
}

std::string ResolveBot(BotTarget& target) {
  if (target.bot.empty()) return "--bot is required";
  char resolved[PATH_MAX];
  // The child changes directory before it runs the bot, so a relative path would no longer resolve
  // there.
  if (!realpath(target.bot.c_str(), resolved)) return "no bot at " + target.bot;
  target.bot = resolved;
  if (!target.cpus.empty() && ParseCpuList(target.cpus).empty()) return "not a CPU list: " + target.cpus;
  return "";
}

// "0-2,5" gives 0, 1, 2, 5. One bad item empties the whole result, which is why ResolveBot treats
// an empty result for a non-empty list as an error.
std::vector<int> ParseCpuList(const std::string& list) {
  std::vector<int> cpus;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(at, end - at);
    const size_t dash = item.find('-');
    try {
      // Without a dash, substr takes the whole item. "-1" leaves nothing before its dash, so stoi
      // throws and the list is refused.
      const int first = std::stoi(item.substr(0, dash));
      const int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
      if (first < 0 || last < first || last >= CPU_SETSIZE) return {};
      for (int c = first; c <= last; ++c) cpus.push_back(c);
    } catch (const std::exception&) {
      return {};
    }
    at = end + 1;
  }
  return cpus;
}

Env Unpaced() { return {{"TG_CHAT_RATE", "0"}, {"TG_GROUP_RATE", "0"}, {"TG_GLOBAL_RATE", "0"}}; }

Child StartBot(const BotTarget& target, const std::string& dirPrefix, const std::string& apiUrl, const Env& extra) {
  std::string tmpl = "/tmp/" + dirPrefix + ".XXXXXX";
  // Replaces the X's in place, so tmpl then holds the real directory name.
  if (!mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "bench: mkdtemp failed\n");
    std::exit(1);
  }
  Child c;
  c.dir = tmpl;
  const std::string logPath = c.dir + "/bot.out";
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  for (const int cpu : ParseCpuList(target.cpus)) CPU_SET(cpu, &cpus);
  c.pid = fork();
  if (c.pid < 0) {
    std::fprintf(stderr, "bench: fork failed\n");
    std::exit(1);
  }
  if (c.pid == 0) {
    // The child leaves through _exit so that it neither flushes stdio buffers copied from the
    // driver nor runs its exit handlers.
    if (chdir(c.dir.c_str()) != 0) _exit(127);
    // An empty mask means no CPU list was given, and the bot keeps the inherited affinity.
    if (CPU_COUNT(&cpus) > 0 && sched_setaffinity(0, sizeof cpus, &cpus) != 0) _exit(126);
    FILE* out = std::fopen(logPath.c_str(), "w");
    if (!out) _exit(127);
    dup2(fileno(out), 1);
    dup2(fileno(out), 2);
    // The bot sees only what is set below, whatever the driver's own environment holds.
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
    // Later settings overwrite earlier ones: --bot-env beats the defaults above, and extra beats
    // both.
    for (const auto& [name, value] : target.env) setenv(name.c_str(), value.c_str(), 1);
    for (const auto& [name, value] : extra) setenv(name.c_str(), value.c_str(), 1);
    execl(target.bot.c_str(), target.bot.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return c;
}

bool Alive(pid_t pid) {
  int status = 0;
  // Zero means the child has not changed state. Once it has exited, this call also reaps it.
  return waitpid(pid, &status, WNOHANG) == 0;
}

void StopBot(Child& c, std::chrono::milliseconds grace) {
  // StopBot sets pid to -1 when done, so a second call ends here; kill with 0 or -1 would signal a
  // whole group of processes.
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
