// Webhook-mode load driver: runs 1, 2 and 4 instances of build/bot in webhook
// mode on one prepared PostgreSQL database, the fake Bot API taking their
// replies and the fake webhook poster in Telegram's place, and measures
// work-only updates a second (each a fresh player's "!работать": the locked
// read, the waifu read and the write) from the first post to the last 200.
// Prints key=value lines.
//
//   bench_webhook --bot PATH --pg-host H --pg-port P --pg-user U --pg-name N
//                 [--pool N] [--tg-base B] [--updates N] [--connections N]
//                 [--instances 1,2,4] [--bot-cpus LIST] [--pg-pid PID]
//                 [--spread request|connection] [--pool-split 1]
//
// --bot-cpus pins instance i to the i-th CPU of the list (one core each).
// --spread says how the posts reach the instances: "request" spreads every
// post in turn over every instance (each of the poster's connections goes to
// every instance: an HTTP balancer); "connection" gives each instance its
// share of the connections, every post on a connection to the same instance
// (a TCP balancer).
// --pool-split 1 divides --pool between the instances of a phase (each at
// least 1), the sizing the operators' guide gives: k instances on one
// database hold the connections one instance would.
// Phase k (for k instances) uses the players tg_id B + offset + 1 ..., fresh
// in each phase; a warm-up of 2000 updates comes first in each phase.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bot_child.h"
#include "bench/support/proc_cpu.h"
#include "bench/support/update_ids.h"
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
  std::vector<int> cpus;  // of --bot-cpus
  pid_t pgPid = 0;
  bool perConnection = false;  // --spread connection
  bool poolSplit = false;      // --pool-split 1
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
    } else if (key == "--pg-pid") {
      o.pgPid = static_cast<pid_t>(std::stol(v));
    } else if (key == "--spread") {
      if (v != "request" && v != "connection") Die("--spread is request or connection");
      o.perConnection = v == "connection";
    } else if (key == "--pool-split") {
      o.poolSplit = v == "1";
    } else
      Die("unknown option " + key);
  }
  if (const std::string err = bench::ResolveBot(o.target); !err.empty()) Die(err);
  o.cpus = bench::ParseCpuList(o.target.cpus);
  return o;
}

using bench::Child;

// Instance `index` of `of`, on the index-th CPU of --bot-cpus when it was given.
Child StartBot(const Options& o, const std::string& apiUrl, size_t index, size_t of) {
  bench::BotTarget target = o.target;
  if (!o.cpus.empty()) target.cpus = std::to_string(o.cpus[index % o.cpus.size()]);
  if (o.poolSplit && !target.pool.empty()) {
    target.pool = std::to_string(std::max<long>(1, std::stol(target.pool) / static_cast<long>(of)));
  }
  bench::Env extra = bench::Unpaced();
  extra.emplace_back("WEBHOOK_URL", std::string("https://bench.example.org") + kPath);
  extra.emplace_back("WEBHOOK_LISTEN", "127.0.0.1:0");
  extra.emplace_back("WEBHOOK_SECRET", kSecret);
  return bench::StartBot(target, "bench-webhook", apiUrl, extra);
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

// Telegram's side: one poster over every instance, or one per instance with
// its share of the connections.
class Posters {
 public:
  Posters(const Options& o, const std::vector<testsupport::FakeWebhookPoster::Target>& targets) {
    auto make = [](std::vector<testsupport::FakeWebhookPoster::Target> to, size_t connections) {
      return std::make_unique<testsupport::FakeWebhookPoster>(
          testsupport::FakeWebhookPoster::Options{.targets = std::move(to),
                                                  .path = kPath,
                                                  .secret = kSecret,
                                                  .maxConnections = std::max<size_t>(connections, 1),
                                                  .retryDelay = std::chrono::milliseconds(5)});
    };
    const size_t connections = static_cast<size_t>(o.connections);
    if (!o.perConnection) {
      posters_.push_back(make(targets, connections));
      return;
    }
    for (size_t i = 0; i < targets.size(); ++i) {
      // Connections dealt out like cards: the first instances get the remainder.
      posters_.push_back(make({targets[i]}, connections / targets.size() + (i < connections % targets.size())));
    }
  }

  // Posts n work updates from the players first+1 ... first+n (in turn over
  // the posters); seconds from the first post to the last 200.
  double Burst(int64_t first, int n) {
    const auto start = Clock::now();
    for (int i = 1; i <= n; ++i) {
      const size_t at = static_cast<size_t>(i) % posters_.size();
      posters_[at]->Post(Update(first + i, "!работать"));
    }
    for (auto& p : posters_) {
      if (!p->WaitDelivered(std::chrono::seconds(120))) {
        Die(std::to_string(p->Undelivered().size()) + " updates without 200 after 120 s");
      }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  size_t Resends() const {
    size_t total = 0;
    for (const auto& p : posters_) total += p->GetStats().resends;
    return total;
  }
  // Answers so far by HTTP status (0: none at all).
  std::map<int, size_t> Statuses() const {
    std::map<int, size_t> all;
    for (const auto& p : posters_) {
      for (const auto& [status, count] : p->GetStats().statuses) all[status] += count;
    }
    return all;
  }

 private:
  // A private-chat text from a player; update ids rise across the posters.
  nlohmann::json Update(int64_t fromId, const std::string& text) {
    const nlohmann::json from = {{"id", fromId}, {"is_bot", false}, {"first_name", "Игрок"}};
    const nlohmann::json chat = {{"id", fromId}, {"type", "private"}, {"first_name", "Игрок"}};
    ++nextId_;
    return {
        {"update_id", nextId_},
        {"message", {{"message_id", nextId_}, {"from", from}, {"chat", chat}, {"date", 1700000000}, {"text", text}}}};
  }

  std::vector<std::unique_ptr<testsupport::FakeWebhookPoster>> posters_;
  int64_t nextId_ = bench::FreshUpdateIdBase() - 1;
};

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
    for (int i = 0; i < n; ++i)
      bots.push_back(StartBot(o, api.BaseURL(), static_cast<size_t>(i), static_cast<size_t>(n)));
    for (auto& b : bots) {
      const int port = WaitListening(b, std::chrono::seconds(30));
      if (port == 0) Die("an instance did not start listening (see " + b.dir + "/bot.out)");
      targets.push_back({"127.0.0.1", port});
    }
    double seconds = 0;
    {
      Posters posters(o, targets);
      posters.Burst(next, kWarmUp);
      next += kWarmUp;
      const long before = replies.load();
      const std::map<int, size_t> statuses0 = posters.Statuses();
      std::vector<long long> botTicks0;
      long long switches0 = 0, waitNs0 = 0;
      for (const auto& b : bots) {
        botTicks0.push_back(bench::CpuTicks(b.pid));
        switches0 += bench::ContextSwitches(b.pid);
        waitNs0 += bench::RunQueueWaitNs(b.pid);
      }
      const long long pgTicks0 = bench::ServerTicks(o.pgPid);
      const long long selfTicks0 = bench::CpuTicks(getpid());
      std::vector<pid_t> pids;
      for (const auto& b : bots) pids.push_back(b.pid);
      bench::ThreadCountPeak threads(pids);
      seconds = posters.Burst(next, o.updates);
      const int threadsPeak = threads.Stop();
      next += o.updates;
      const double tps = bench::TicksPerSecond();
      const double pgCpu = static_cast<double>(bench::ServerTicks(o.pgPid) - pgTicks0) / tps;
      const double selfCpu = static_cast<double>(bench::CpuTicks(getpid()) - selfTicks0) / tps;
      long long switches = -switches0, waitNs = -waitNs0;
      for (const auto& b : bots) {
        switches += bench::ContextSwitches(b.pid);
        waitNs += bench::RunQueueWaitNs(b.pid);
      }
      double botCpu = 0;
      std::string shares;
      for (size_t i = 0; i < bots.size(); ++i) {
        const double cpu = static_cast<double>(bench::CpuTicks(bots[i].pid) - botTicks0[i]) / tps;
        botCpu += cpu;
        char item[32];
        std::snprintf(item, sizeof item, "%s%.2f", i == 0 ? "" : ",", cpu / seconds);
        shares += item;
      }
      const double per10k = 10000.0 / o.updates;
      std::printf("webhook_%d_replies=%ld\n", n, replies.load() - before);
      std::printf("webhook_%d_resends=%zu\n", n, posters.Resends());
      // The answers to the measured posts by HTTP status ("200:N,0:M"; 0: no answer at all).
      std::string statuses;
      for (const auto& [status, count] : posters.Statuses()) {
        const auto b = statuses0.find(status);
        const size_t c = count - (b == statuses0.end() ? 0 : b->second);
        if (c > 0) statuses += (statuses.empty() ? "" : ",") + std::to_string(status) + ":" + std::to_string(c);
      }
      std::printf("webhook_%d_statuses=%s\n", n, statuses.c_str());
      // Cores each instance kept busy; CPU-s per 10,000 of the instances, the server, this driver.
      std::printf("webhook_%d_instance_cores=%s\n", n, shares.c_str());
      std::printf("webhook_%d_bot_cpu_s_per_10k=%.3f\n", n, botCpu * per10k);
      std::printf("webhook_%d_bot_switches_per_update=%.1f\n", n, static_cast<double>(switches) / o.updates);
      // Time the instances' threads were runnable but not running, per instance and second of the phase.
      std::printf("webhook_%d_runqueue_wait=%.2f\n", n, static_cast<double>(waitNs) / 1e9 / seconds / n);
      // The most threads one instance had while the posts came.
      std::printf("webhook_%d_threads_max=%d\n", n, threadsPeak);
      std::printf("webhook_%d_pg_cpu_s_per_10k=%.3f\n", n, pgCpu * per10k);
      std::printf("webhook_%d_driver_cpu_s_per_10k=%.3f\n", n, selfCpu * per10k);
      std::printf("webhook_%d_cores_used=postgres:%.2f,driver:%.2f\n", n, pgCpu / seconds, selfCpu / seconds);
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
