// Webhook-mode load driver: runs 1, 2 and 4 instances of build/bot in webhook
// mode on one prepared PostgreSQL database, the fake Bot API taking their
// replies and the fake webhook poster in Telegram's place, and measures
// work-only updates a second (each a fresh player's "!работать": the locked
// read, the waifu read and the write) from the first post to the last 200.
// Prints key=value lines.
//
//   bench_webhook --bot PATH --pg-host H --pg-port P --pg-user U --pg-name N
//                 [--pool N] [--tg-base B] [--updates N] [--connections N]
//                 [--instances 1,2,4]
//
// Phase k (for k instances) uses the players tg_id B + offset + 1 ..., fresh
// in each phase; a warm-up of 2000 updates comes first in each phase.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_bot_api.h"
#include "support/fake_webhook_poster.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSecret = "bench-webhook-secret";
constexpr const char* kPath = "/tg/hook";
constexpr int kWarmUp = 2000;

struct Options {
  std::string bot;
  std::string pgHost = "127.0.0.1", pgPort = "5432", pgUser = "postgres", pgName = "bench";
  std::string pool;
  int64_t tgBase = 1000000;
  int updates = 20000;
  int connections = 100;  // Telegram's largest max_connections
  std::vector<int> instances = {1, 2, 4};
};

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "bench_webhook: %s\n", message.c_str());
  std::exit(1);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (i + 1 >= argc) Die("missing value for " + key);
    const std::string v = argv[++i];
    if (key == "--bot")
      o.bot = v;
    else if (key == "--pg-host")
      o.pgHost = v;
    else if (key == "--pg-port")
      o.pgPort = v;
    else if (key == "--pg-user")
      o.pgUser = v;
    else if (key == "--pg-name")
      o.pgName = v;
    else if (key == "--pool")
      o.pool = v;
    else if (key == "--tg-base")
      o.tgBase = std::stoll(v);
    else if (key == "--updates")
      o.updates = std::stoi(v);
    else if (key == "--connections")
      o.connections = std::stoi(v);
    else if (key == "--instances") {
      o.instances.clear();
      std::stringstream s(v);
      for (std::string n; std::getline(s, n, ',');) o.instances.push_back(std::stoi(n));
    } else
      Die("unknown option " + key);
  }
  if (o.bot.empty()) Die("--bot is required");
  char resolved[PATH_MAX];
  if (!realpath(o.bot.c_str(), resolved)) Die("no bot at " + o.bot);
  o.bot = resolved;
  return o;
}

struct Child {
  pid_t pid = -1;
  std::string dir;
};

Child StartBot(const Options& o, const std::string& apiUrl) {
  char tmpl[] = "/tmp/bench-webhook.XXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp failed");
  Child c;
  c.dir = tmpl;
  const std::string logPath = c.dir + "/bot.out";
  c.pid = fork();
  if (c.pid < 0) Die("fork failed");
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
    // The fake enforces no sending limits: the bot's pacing would set the rate.
    setenv("TG_CHAT_RATE", "0", 1);
    setenv("TG_GROUP_RATE", "0", 1);
    setenv("TG_GLOBAL_RATE", "0", 1);
    setenv("PSQL_USER", o.pgUser.c_str(), 1);
    setenv("PSQL_PASS", "", 1);
    setenv("PSQL_HOST", (o.pgHost + ":" + o.pgPort).c_str(), 1);
    setenv("PSQL_NAME", o.pgName.c_str(), 1);
    if (!o.pool.empty()) setenv("PSQL_POOL_SIZE", o.pool.c_str(), 1);
    setenv("MONGO_USER", "bench", 1);
    setenv("MONGO_PASS", "bench", 1);
    setenv("MONGO_HOST", "127.0.0.1", 1);
    setenv("DEBUG", "false", 1);
    setenv("NO_COLOR", "1", 1);
    setenv("WEBHOOK_URL", (std::string("https://bench.example.org") + kPath).c_str(), 1);
    setenv("WEBHOOK_LISTEN", "127.0.0.1:0", 1);
    setenv("WEBHOOK_SECRET", kSecret, 1);
    execl(o.bot.c_str(), o.bot.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return c;
}

int WaitListening(const Child& c, std::chrono::seconds limit) {
  static const std::regex kListening("webhook server listening on 127\\.0\\.0\\.1:([0-9]+)");
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    std::ifstream in(c.dir + "/bot.out");
    std::stringstream s;
    s << in.rdbuf();
    const std::string log = s.str();
    std::smatch m;
    if (std::regex_search(log, m, kListening)) return std::stoi(m[1]);
    int status = 0;
    if (waitpid(c.pid, &status, WNOHANG) == c.pid) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

void StopBot(Child& c) {
  if (c.pid <= 0) return;
  kill(c.pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    int status = 0;
    if (waitpid(c.pid, &status, WNOHANG) == c.pid) {
      c.pid = -1;
      std::error_code ignored;
      std::filesystem::remove_all(c.dir, ignored);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(c.pid, SIGKILL);
  waitpid(c.pid, nullptr, 0);
  c.pid = -1;
}

// Posts n work updates from the players first+1 ... first+n; seconds from the first post to the last 200.
double Burst(testsupport::FakeWebhookPoster& poster, int64_t first, int n) {
  const auto start = Clock::now();
  for (int i = 1; i <= n; ++i) poster.PostText("!работать", first + i, "Игрок");
  if (!poster.WaitDelivered(std::chrono::seconds(120))) {
    Die(std::to_string(poster.Undelivered().size()) + " updates without 200 after 120 s");
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  testsupport::FakeBotApi api;
  std::atomic<long> replies{0};
  api.SetRequestListener(
      [&replies](const std::string& method, int64_t, Clock::time_point) {
        if (method == "sendMessage") ++replies;
      },
      /*keepRecords=*/false);

  int64_t next = o.tgBase;
  for (const int n : o.instances) {
    std::vector<Child> bots;
    std::vector<testsupport::FakeWebhookPoster::Target> targets;
    for (int i = 0; i < n; ++i) bots.push_back(StartBot(o, api.BaseURL()));
    for (auto& b : bots) {
      const int port = WaitListening(b, std::chrono::seconds(30));
      if (port == 0) Die("an instance did not start listening (see " + b.dir + "/bot.out)");
      targets.push_back({"127.0.0.1", port});
    }
    double seconds = 0;
    {
      testsupport::FakeWebhookPoster poster({.targets = targets,
                                             .path = kPath,
                                             .secret = kSecret,
                                             .maxConnections = static_cast<size_t>(o.connections),
                                             .retryDelay = std::chrono::milliseconds(5)});
      Burst(poster, next, kWarmUp);
      next += kWarmUp;
      const long before = replies.load();
      seconds = Burst(poster, next, o.updates);
      next += o.updates;
      const auto stats = poster.GetStats();
      std::printf("webhook_%d_replies=%ld\n", n, replies.load() - before);
      std::printf("webhook_%d_resends=%zu\n", n, stats.resends);
    }
    std::printf("webhook_%d_updates=%d\nwebhook_%d_seconds=%.3f\nwebhook_%d_rate=%.1f\n", n, o.updates, n, seconds, n,
                o.updates / seconds);
    std::fflush(stdout);
    for (auto& b : bots) StopBot(b);
  }
  std::printf("players_used=%lld\n", static_cast<long long>(next - o.tgBase));
  api.Stop();
  return 0;
}
