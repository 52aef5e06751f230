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

#include "bench/support/bot_child.h"
#include "support/fake_bot_api.h"
#include "support/fake_webhook_poster.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSecret = "bench-webhook-secret";
constexpr const char* kPath = "/tg/hook";
constexpr int kWarmUp = 2000;

struct Options {
  bench::BotTarget target;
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
    if (bench::ParseTargetOption(key, v, o.target))
      continue;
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
  if (const std::string err = bench::ResolveBot(o.target); !err.empty()) Die(err);
  return o;
}

using bench::Child;

Child StartBot(const Options& o, const std::string& apiUrl) {
  bench::Env extra = bench::Unpaced();
  extra.emplace_back("WEBHOOK_URL", std::string("https://bench.example.org") + kPath);
  extra.emplace_back("WEBHOOK_LISTEN", "127.0.0.1:0");
  extra.emplace_back("WEBHOOK_SECRET", kSecret);
  return bench::StartBot(o.target, "bench-webhook", apiUrl, extra);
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
  bench::StopBot(c, std::chrono::seconds(30));
  std::error_code ignored;
  std::filesystem::remove_all(c.dir, ignored);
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
