// End-to-end load driver: runs build/bot as a child against the fake Bot API
// and a prepared PostgreSQL database, drives a command mix and then a
// work-only phase, and prints its figures as key=value lines.
//
//   bench_e2e --bot PATH --pg-host H --pg-port P --pg-user U --pg-name N
//             [--pool N] [--tg-base B] [--players N] [--updates N]
//             [--window N] [--work-players N] [--work-window N] [--idle-seconds N]
//             [--fresh-players N] [--nostore-players N]
//             [--stall-players N] [--limited-updates N]
//             [--backlog N] [--bot-cpus LIST] [--bot-env NAME=VALUE]...
//             [--pg-pid PID] [--work-only 1]
//             [--habits 1 --alloc-lib PATH [--flood-players N] [--paced-players N]
//              [--paced-rate R] [--alloc-players N]]
//
// --bot-cpus pins the bot to those CPUs; --pg-pid counts that server's
// CPU alone (other clusters may run on the machine); --work-only 1 runs the
// warm-up and the work-only phase and ends.
// With --backlog N, a last phase pushes N updates at once (they wait on the
// Bot API side) and samples the bot's RSS until all are answered.
//
// Last, the mix runs once more against a fake that enforces the Bot API's
// limits (1/s per chat, 20/min per group, 30/s in all), with a bot at its
// default pacing: replies lost, 429s and the highest rates seen are printed.
//
// Players are the pre-made rows with tg_id B+1 ... : the mix uses the first
// --players of them, the work-only phase the next --work-players (who have
// not worked yet, so each "!работать" is a full locked read, waifu read and
// write). The fresh phase (--fresh-players, after the work-only one) sends
// "!работать" from Telegram ids no row has, so each command creates its player.
// The store-free phase (--nostore-players, after those) sends "!помощь" from
// the work players: a command that reads and writes no game data (its reply
// still goes through the durable reply store), so its rate is what the rest
// of the bot (intake, dispatch, tasks, replies) allows.
// --habits 1 runs the habits phases instead (see Habits below).
// With --stall-players N, two fresh bots then each run the work-only
// phase for N more players: one as before (the control), one with MONGO_NAME
// set and a MongoDB (the suite's fake, on 127.0.0.x:27017) that accepts
// connections and never answers.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/support/bot_child.h"
#include "bench/support/proc_cpu.h"
#include "bench/support/update_ids.h"
#include "support/fake_bot_api.h"
#include "support/fake_mongo.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  bench::BotTarget target;
  int64_t tgBase = 1000000;
  int players = 10000;
  int updates = 50000;
  int window = 200;
  int workPlayers = 30000;
  int workWindow = 200;
  int idleSeconds = 10;
  int freshPlayers = 0;
  int nostorePlayers = 0;
  int batch = 100;
  int stallPlayers = 0;
  int backlog = 0;
  int limitedUpdates = 300;
  pid_t pgPid = 0;        // the server's postmaster: its CPU alone is counted
  bool workOnly = false;  // the warm-up and the work-only phase, nothing more
  // --habits 1: the bot's habits instead of the phases above (see Habits).
  bool habits = false;
  std::string allocLib;  // the counting allocator (bench_alloc_count), for --habits
  int floodPlayers = 20000;
  int pacedPlayers = 8000;
  double pacedRate = 800;
  int allocPlayers = 5000;
};

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "bench_e2e: %s\n", message.c_str());
  std::exit(1);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (i + 1 >= argc) Die("missing value for " + key);
    std::string v = argv[++i];
    if (bench::ParseTargetOption(key, v, o.target))
      continue;
    else if (key == "--tg-base")
      o.tgBase = std::stoll(v);
    else if (key == "--players")
      o.players = std::stoi(v);
    else if (key == "--updates")
      o.updates = std::stoi(v);
    else if (key == "--window")
      o.window = std::stoi(v);
    else if (key == "--work-players")
      o.workPlayers = std::stoi(v);
    else if (key == "--work-window")
      o.workWindow = std::stoi(v);
    else if (key == "--idle-seconds")
      o.idleSeconds = std::stoi(v);
    else if (key == "--fresh-players")
      o.freshPlayers = std::stoi(v);
    else if (key == "--nostore-players")
      o.nostorePlayers = std::stoi(v);
    else if (key == "--stall-players")
      o.stallPlayers = std::stoi(v);
    else if (key == "--backlog")
      o.backlog = std::stoi(v);
    else if (key == "--limited-updates")
      o.limitedUpdates = std::stoi(v);
    else if (key == "--pg-pid")
      o.pgPid = static_cast<pid_t>(std::stol(v));
    else if (key == "--work-only")
      o.workOnly = v == "1";
    else if (key == "--habits")
      o.habits = v == "1";
    else if (key == "--alloc-lib")
      o.allocLib = v;
    else if (key == "--flood-players")
      o.floodPlayers = std::stoi(v);
    else if (key == "--paced-players")
      o.pacedPlayers = std::stoi(v);
    else if (key == "--paced-rate")
      o.pacedRate = std::stod(v);
    else if (key == "--alloc-players")
      o.allocPlayers = std::stoi(v);
    else
      Die("unknown option " + key);
  }
  if (const std::string err = bench::ResolveBot(o.target); !err.empty()) Die(err);
  if (o.window < o.batch || o.workWindow < o.batch) Die("windows must hold at least one batch");
  if (o.habits && o.allocLib.empty()) Die("--habits needs --alloc-lib");
  if (!o.allocLib.empty()) o.allocLib = std::filesystem::absolute(o.allocLib).string();
  return o;
}

// ---------------------------------------------------------------------------
// The bot as a child process.

using bench::Alive;
using bench::Child;

// mongoHost empty: MONGO_NAME unset; else MONGO_NAME "bench" on that host.
// paced: the bot keeps its default pacing (the Bot API's limits); otherwise
// pacing is off, so the phases measure the bot and the database alone.
Child StartBot(const Options& o, const std::string& apiUrl, const std::string& mongoHost = "", bool paced = false,
               const bench::Env& more = {}) {
  bench::Env extra = {{"PREFIXES", "!"}};
  if (!mongoHost.empty()) {
    extra.emplace_back("MONGO_HOST", mongoHost);
    extra.emplace_back("MONGO_NAME", "bench");
  }
  if (!paced) {
    for (auto& e : bench::Unpaced()) extra.push_back(std::move(e));
  }
  extra.insert(extra.end(), more.begin(), more.end());
  return bench::StartBot(o.target, "bench-bot", apiUrl, extra);
}

void StopBot(Child& c) { bench::StopBot(c, std::chrono::seconds(10)); }

std::string ProcStatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream s(line.substr(field.size() + 1));
      std::string value;
      s >> value;
      return value;
    }
  }
  return "0";
}

using bench::CpuTicks;
using bench::IdleTicks;

// ---------------------------------------------------------------------------
// Load with a bounded window of outstanding updates, one per player at most.

struct PhaseResult {
  int sent = 0;
  int answered = 0;
  int unexpected = 0;  // replies to a chat with nothing outstanding
  double seconds = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  double maxMs = 0;
};

class Load {
 public:
  explicit Load(testsupport::FakeBotApi& api) : api_(api) {}

  // Called by the fake for every request.
  void OnRequest(const std::string& method, int64_t chatId, Clock::time_point time) {
    std::lock_guard lock(mu_);
    if (method == "getUpdates") {
      ++polls_;
    } else if (method == "sendMessage" || method == "sendPhoto") {
      ++replies_;
      auto it = outstanding_.find(chatId);
      if (it == outstanding_.end()) {
        ++unexpected_;
      } else {
        replyTimes_.emplace_back(it->second, time);
        outstanding_.erase(it);
        free_.push_back(chatId);
        ++answered_;
      }
    }
    changed_.notify_all();
  }

  // Waits for a poll beyond the first `seen` ones.
  bool WaitForFirstPoll(std::chrono::seconds limit, long seen = 0) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return polls_ > seen; });
  }
  long Polls() {
    std::lock_guard lock(mu_);
    return polls_;
  }

  // Sends count updates from the players, texts drawn by makeText.
  // With perSecond > 0 the batches go out on that schedule (update i at
  // start + i / perSecond), the window permitting.
  PhaseResult Run(const std::vector<int64_t>& players, int count, int window, int batch,
                  const std::function<std::string(std::mt19937_64&)>& makeText, double perSecond = 0) {
    std::mt19937_64 rng(42);
    {
      std::lock_guard lock(mu_);
      free_.assign(players.begin(), players.end());
      std::shuffle(free_.begin(), free_.end(), rng);
      outstanding_.clear();
      replyTimes_.clear();
      answered_ = 0;
      unexpected_ = 0;
    }
    const auto start = Clock::now();
    int sent = 0;
    while (sent < count) {
      const int n = std::min(batch, count - sent);
      if (perSecond > 0) {
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sent / perSecond)));
      }
      std::vector<nlohmann::json> updates;
      updates.reserve(n);
      {
        std::unique_lock lock(mu_);
        const bool room = changed_.wait_for(lock, std::chrono::seconds(30), [&] {
          return static_cast<int>(outstanding_.size()) + n <= window && static_cast<int>(free_.size()) >= n;
        });
        if (!room) Die("no reply for 30 s with " + std::to_string(outstanding_.size()) + " outstanding");
        const int64_t firstId = nextUpdateId_;
        for (int i = 0; i < n; ++i) {
          const int64_t player = free_.front();
          free_.pop_front();
          const int64_t id = firstId + i;
          outstanding_[player] = id;
          updates.push_back(
              {{"update_id", id}, {"message", testsupport::FakeBotApi::TextMessage(makeText(rng), player, "Игрок")}});
        }
        nextUpdateId_ += n;
      }
      api_.PushUpdates(std::move(updates));
      sent += n;
    }
    {
      std::unique_lock lock(mu_);
      if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return outstanding_.empty(); })) {
        Die("replies missing after the load: " + std::to_string(outstanding_.size()));
      }
    }
    const auto end = Clock::now();

    PhaseResult r;
    r.sent = sent;
    r.seconds = std::chrono::duration<double>(end - start).count();
    std::vector<std::pair<int64_t, Clock::time_point>> replies;
    {
      std::lock_guard lock(mu_);
      r.answered = answered_;
      r.unexpected = unexpected_;
      replies = replyTimes_;
    }
    std::unordered_map<int64_t, Clock::time_point> served;
    for (const auto& [id, t] : api_.ServedTimes()) served.emplace(id, t);
    std::vector<double> ms;
    ms.reserve(replies.size());
    for (const auto& [id, t] : replies) {
      auto it = served.find(id);
      if (it != served.end()) ms.push_back(std::chrono::duration<double, std::milli>(t - it->second).count());
    }
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) {
      if (ms.empty()) return 0.0;
      size_t i = static_cast<size_t>(p * static_cast<double>(ms.size() - 1) + 0.5);
      return ms[std::min(i, ms.size() - 1)];
    };
    r.p50Ms = pct(0.50);
    r.p99Ms = pct(0.99);
    r.maxMs = ms.empty() ? 0 : ms.back();
    return r;
  }

  // Reserves n update ids for updates pushed outside Run, so ids stay unique
  // and rising (served times and latencies are kept by id).
  int64_t TakeIds(int n) {
    std::lock_guard lock(mu_);
    const int64_t first = nextUpdateId_;
    nextUpdateId_ += n;
    return first;
  }

  long Replies() {
    std::lock_guard lock(mu_);
    return replies_;
  }
  // Waits until at least n replies arrived in all, or the time is up.
  bool WaitReplies(long n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return replies_ >= n; });
  }

  int Unexpected() {
    std::lock_guard lock(mu_);
    return unexpected_;
  }

 private:
  testsupport::FakeBotApi& api_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<int64_t> free_;                                       // players with nothing outstanding; guarded by mu_
  std::unordered_map<int64_t, int64_t> outstanding_;               // chat -> update_id; guarded by mu_
  std::vector<std::pair<int64_t, Clock::time_point>> replyTimes_;  // guarded by mu_
  int64_t nextUpdateId_ = bench::FreshUpdateIdBase();              // guarded by mu_
  int answered_ = 0;                                               // guarded by mu_
  int unexpected_ = 0;                                             // guarded by mu_
  long polls_ = 0;                                                 // guarded by mu_
  long replies_ = 0;                                               // every reply; guarded by mu_
};

// Context switches between two readings by thread: a thread started in
// between counts from zero; one that ended in between is lost (its count
// goes with it). By thread name into byName.
long long SwitchesBetween(const std::map<pid_t, bench::ThreadTicks>& before,
                          const std::map<pid_t, bench::ThreadTicks>& after, std::map<std::string, long long>& byName) {
  long long total = 0;
  for (const auto& [tid, a] : after) {
    auto b = before.find(tid);
    const long long n = a.ticks - (b == before.end() ? 0 : b->second.ticks);
    total += n;
    byName[a.name] += n;
  }
  return total;
}

// A phase's figures by the bot's thread names, from readings before and
// after it: CPU-s per 10,000 updates ("ended": threads that ended meanwhile),
// context switches per update (threads alive at the end), and the kernel's
// share of the bot's CPU.
struct ThreadReading {
  long long ticks = 0;
  long long kernelTicks = 0;
  std::map<pid_t, bench::ThreadTicks> threadTicks;
  std::map<pid_t, bench::ThreadTicks> switches;
};

ThreadReading ReadThreads(pid_t pid) {
  ThreadReading r;
  r.ticks = bench::CpuTicks(pid);
  r.kernelTicks = bench::KernelTicks(pid);
  r.threadTicks = bench::CpuTicksByThread(pid);
  r.switches = bench::ContextSwitchesByThread(pid);
  return r;
}

struct ThreadSplit {
  std::string cpuByThread;       // name:CPU-s per 10,000, ...
  std::string switchesByThread;  // name:switches per update, ...
  double switchesPerUpdate = 0;
  double kernelShare = 0;
};

ThreadSplit SplitBetween(const ThreadReading& before, const ThreadReading& after, int updates) {
  ThreadSplit s;
  const double tps = bench::TicksPerSecond();
  const double n = std::max(updates, 1);
  for (const auto& [name, used] :
       bench::ThreadTicksUsed(before.threadTicks, after.threadTicks, after.ticks - before.ticks)) {
    char item[96];
    std::snprintf(item, sizeof item, "%s%s:%.2f", s.cpuByThread.empty() ? "" : ",", name.c_str(),
                  static_cast<double>(used) / tps / n * 10000.0);
    s.cpuByThread += item;
  }
  std::map<std::string, long long> byName;
  s.switchesPerUpdate = static_cast<double>(SwitchesBetween(before.switches, after.switches, byName)) / n;
  for (const auto& [name, k] : byName) {
    char item[96];
    std::snprintf(item, sizeof item, "%s%s:%.2f", s.switchesByThread.empty() ? "" : ",", name.c_str(),
                  static_cast<double>(k) / n);
    s.switchesByThread += item;
  }
  if (after.ticks > before.ticks) {
    s.kernelShare =
        static_cast<double>(after.kernelTicks - before.kernelTicks) / static_cast<double>(after.ticks - before.ticks);
  }
  return s;
}

void PrintSplit(const std::string& prefix, const ThreadSplit& s) {
  std::printf("%s_cpu_s_per_10k_by_thread=%s\n%s_switches_per_update_by_thread=%s\n%s_kernel_share=%.2f\n",
              prefix.c_str(), s.cpuByThread.c_str(), prefix.c_str(), s.switchesByThread.c_str(), prefix.c_str(),
              s.kernelShare);
}

// With BENCH_PERF_DIR set, a phase of the habits runs under perf attached to
// the bot, into BENCH_PERF_DIR/<phase>_<bot pid>.data: where its CPU goes.
// BENCH_PERF_ARGS (words split at spaces) replaces `record -e cpu-clock
// -F 2000`, e.g. `trace -s` for its system calls by thread.
class PerfRecord {
 public:
  PerfRecord(pid_t bot, const std::string& phase) {
    const char* dir = std::getenv("BENCH_PERF_DIR");
    if (dir == nullptr || *dir == '\0') return;
    const char* given = std::getenv("BENCH_PERF_ARGS");
    std::vector<std::string> args = {"perf"};
    std::istringstream words(given != nullptr && *given != '\0' ? given : "record -q -e cpu-clock -F 2000");
    for (std::string w; words >> w;) args.push_back(w);
    args.insert(args.end(), {"-p", std::to_string(bot), "-o",
                             std::string(dir) + "/" + phase + "_" + std::to_string(bot) + ".data"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      execvp("perf", argv.data());
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // attached before the phase
  }
  ~PerfRecord() {
    if (pid_ <= 0) return;
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  PerfRecord(const PerfRecord&) = delete;
  PerfRecord& operator=(const PerfRecord&) = delete;

 private:
  pid_t pid_ = -1;
};

void Print(const std::string& prefix, const PhaseResult& r) {
  std::printf(
      "%s_updates=%d\n%s_answered=%d\n%s_unexpected=%d\n%s_seconds=%.3f\n%s_rate=%.1f\n"
      "%s_p50_ms=%.2f\n%s_p99_ms=%.2f\n%s_max_ms=%.2f\n",
      prefix.c_str(), r.sent, prefix.c_str(), r.answered, prefix.c_str(), r.unexpected, prefix.c_str(), r.seconds,
      prefix.c_str(), r.sent / r.seconds, prefix.c_str(), r.p50Ms, prefix.c_str(), r.p99Ms, prefix.c_str(), r.maxMs);
}

// ---------------------------------------------------------------------------
// The bot's habits (--habits 1): what it costs per update beyond its rate.

// The counting allocator's dump (bench/alloc_count): key=value lines.
using Counts = std::map<std::string, long long>;

Counts ReadCounts(const std::string& path) {
  Counts c;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) c[line.substr(0, eq)] = std::atoll(line.c_str() + eq + 1);
  }
  return c;
}

// Asks the bot for a dump (SIGUSR2) and waits for it.
Counts DumpCounts(pid_t pid, const std::string& path) {
  const long long seen = ReadCounts(path)["dumps"];
  kill(pid, SIGUSR2);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    Counts c = ReadCounts(path);
    if (c["dumps"] > seen) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Die("the counting allocator wrote no counts to " + path + " (is it loaded?)");
}

long long Allocs(const Counts& c) {
  return c.at("malloc_calls") + c.at("calloc_calls") + c.at("realloc_calls") + c.at("new_calls");
}
long long AllocBytes(const Counts& c) {
  return c.at("malloc_bytes") + c.at("calloc_bytes") + c.at("realloc_bytes") + c.at("new_bytes");
}

// Figures of one bot, printed as habits_* lines:
//   1. after start-up, 3 s idle: its threads (habits_threads_start);
//   2. the mix's warm-up, then a flood of work updates (window --work-window)
//      from --flood-players who have not worked yet: CPU and context
//      switches per update, the most threads seen;
//   3. work updates from --paced-players more, one at a time at
//      --paced-rate a second: CPU per update, over the flood's
//      (habits_paced_cpu_ratio), and getUpdates calls per update;
//   4. 5 s idle: its threads (habits_threads_idle);
//   5. a second bot with the counting allocator loaded (LD_PRELOAD): the same
//      warm-up, then work updates from --alloc-players more and !помощь from
//      as many: allocations and bytes asked for per update in each phase,
//      and every thread's context switches per work update (getrusage).
int Habits(const Options& o, testsupport::FakeBotApi& api, Load& load, Child& bot,
           const std::vector<int64_t>& mixPlayers, const std::function<std::string(std::mt19937_64&)>& mixText) {
  const double tps = static_cast<double>(sysconf(_SC_CLK_TCK));
  int64_t next = o.tgBase + o.players + 1;
  auto players = [&next](int n) {
    std::vector<int64_t> p;
    for (int i = 0; i < n; ++i) p.push_back(next++);
    return p;
  };
  auto workText = [](std::mt19937_64&) { return std::string("!работать"); };
  auto helpText = [](std::mt19937_64&) { return std::string("!помощь"); };

  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("habits_threads_start=%d\n", bench::ThreadCount(bot.pid));
  load.Run(mixPlayers, 2000, o.window, o.batch, mixText);

  const auto flooders = players(o.floodPlayers);
  std::optional<PerfRecord> perf(std::in_place, bot.pid, "flood");
  const ThreadReading flood0 = ReadThreads(bot.pid);
  bench::ThreadCountPeak floodThreads({bot.pid});
  const PhaseResult flood = load.Run(flooders, o.floodPlayers, o.workWindow, o.batch, workText);
  const int floodPeak = floodThreads.Stop();
  const ThreadReading flood1 = ReadThreads(bot.pid);
  perf.reset();
  const double floodCpu = static_cast<double>(flood1.ticks - flood0.ticks) / tps / flood.sent;
  const ThreadSplit floodSplit = SplitBetween(flood0, flood1, flood.sent);
  Print("habits_flood", flood);
  std::printf("habits_flood_cpu_s_per_10k=%.3f\n", floodCpu * 10000.0);
  std::printf("habits_flood_switches_per_update=%.2f\n", floodSplit.switchesPerUpdate);
  PrintSplit("habits_flood", floodSplit);
  std::printf("habits_threads_flood_max=%d\n", floodPeak);
  std::fflush(stdout);

  const auto paced = players(o.pacedPlayers);
  perf.emplace(bot.pid, "paced");
  const ThreadReading paced0 = ReadThreads(bot.pid);
  const long polls0 = load.Polls();
  const PhaseResult pr = load.Run(paced, o.pacedPlayers, std::max(o.workWindow, 1000), 1, workText, o.pacedRate);
  const ThreadReading paced1 = ReadThreads(bot.pid);
  perf.reset();
  const double pacedCpu = static_cast<double>(paced1.ticks - paced0.ticks) / tps / pr.sent;
  const long polls = load.Polls() - polls0;
  const ThreadSplit pacedSplit = SplitBetween(paced0, paced1, pr.sent);
  Print("habits_paced", pr);
  std::printf("habits_paced_cpu_s_per_10k=%.3f\n", pacedCpu * 10000.0);
  std::printf("habits_paced_switches_per_update=%.2f\n", pacedSplit.switchesPerUpdate);
  PrintSplit("habits_paced", pacedSplit);
  std::printf("habits_paced_cpu_ratio=%.2f\n", floodCpu > 0 ? pacedCpu / floodCpu : 0.0);
  std::printf("habits_polls_per_update_paced=%.2f\n", static_cast<double>(polls) / pr.sent);

  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::printf("habits_threads_idle=%d\n", bench::ThreadCount(bot.pid));
  std::fflush(stdout);
  const bool alive = Alive(bot.pid);
  StopBot(bot);
  std::error_code ignored;
  std::filesystem::remove_all(bot.dir, ignored);
  if (!alive) Die("the bot ended within the habits phases (see " + bot.dir + "/bot.out)");

  char countsDir[] = "/tmp/bench-allocs.XXXXXX";
  if (!mkdtemp(countsDir)) Die("cannot make a directory for the allocation counts");
  const std::string countsPath = std::string(countsDir) + "/counts";
  const long polls1 = load.Polls();
  Child counted = StartBot(o, api.BaseURL(), "", false, {{"LD_PRELOAD", o.allocLib}, {"BENCH_ALLOC_OUT", countsPath}});
  if (!load.WaitForFirstPoll(std::chrono::seconds(30), polls1) || !Alive(counted.pid)) {
    StopBot(counted);
    Die("the bot with the counting allocator did not start polling (see " + counted.dir + "/bot.out)");
  }
  load.Run(mixPlayers, 2000, o.window, o.batch, mixText);
  const auto workers = players(o.allocPlayers);
  const Counts c0 = DumpCounts(counted.pid, countsPath);
  const PhaseResult work = load.Run(workers, o.allocPlayers, o.workWindow, o.batch, workText);
  const Counts c1 = DumpCounts(counted.pid, countsPath);
  const PhaseResult help = load.Run(workers, o.allocPlayers, o.workWindow, o.batch, helpText);
  const Counts c2 = DumpCounts(counted.pid, countsPath);
  StopBot(counted);
  std::filesystem::remove_all(counted.dir, ignored);
  std::filesystem::remove_all(countsDir, ignored);
  auto per = [](long long a, long long b, int n) { return n > 0 ? static_cast<double>(b - a) / n : 0.0; };
  const double workAllocs = per(Allocs(c0), Allocs(c1), work.sent);
  const double helpAllocs = per(Allocs(c1), Allocs(c2), help.sent);
  std::printf("habits_allocs_per_update_work=%.1f\n", workAllocs);
  std::printf("habits_alloc_kb_per_update_work=%.1f\n", per(AllocBytes(c0), AllocBytes(c1), work.sent) / 1024.0);
  std::printf("habits_allocs_per_update_help=%.1f\n", helpAllocs);
  std::printf("habits_alloc_kb_per_update_help=%.1f\n", per(AllocBytes(c1), AllocBytes(c2), help.sent) / 1024.0);
  std::printf("habits_allocs_per_update=%.1f\n", std::max(workAllocs, helpAllocs));
  // By kind, in the work phase.
  std::printf("habits_allocs_by_kind_work=malloc:%.1f,calloc:%.1f,realloc:%.1f,new:%.1f\n",
              per(c0.at("malloc_calls"), c1.at("malloc_calls"), work.sent),
              per(c0.at("calloc_calls"), c1.at("calloc_calls"), work.sent),
              per(c0.at("realloc_calls"), c1.at("realloc_calls"), work.sent),
              per(c0.at("new_calls"), c1.at("new_calls"), work.sent));
  // Every thread's context switches (those that ended included), work phase.
  std::printf("habits_all_switches_per_update_work=%.2f\n",
              per(c0.at("voluntary_switches") + c0.at("involuntary_switches"),
                  c1.at("voluntary_switches") + c1.at("involuntary_switches"), work.sent));
  std::fflush(stdout);
  api.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  signal(SIGPIPE, SIG_IGN);

  testsupport::FakeBotApi api;
  Load load(api);
  api.SetRequestListener(
      [&load](const std::string& method, int64_t chatId, Clock::time_point t) { load.OnRequest(method, chatId, t); },
      /*keepRecords=*/false);

  Child bot = StartBot(o, api.BaseURL());
  std::fprintf(stderr, "bench_e2e: bot pid %d, output in %s/bot.out\n", bot.pid, bot.dir.c_str());
  if (!load.WaitForFirstPoll(std::chrono::seconds(30)) || !Alive(bot.pid)) {
    StopBot(bot);
    Die("the bot did not start polling (see " + bot.dir + "/bot.out)");
  }

  std::vector<int64_t> mixPlayers, workPlayers;
  for (int i = 1; i <= o.players; ++i) mixPlayers.push_back(o.tgBase + i);
  for (int i = 1; i <= o.workPlayers; ++i) workPlayers.push_back(o.tgBase + o.players + i);

  // The mix: profile, work, collect, waifu info and vacancies, equally often.
  const std::vector<std::string> fixed = {"!профиль", "!работать", "!собрать", "!вакансии"};
  auto mixText = [&fixed](std::mt19937_64& rng) {
    const auto pick = std::uniform_int_distribution<int>(0, 4)(rng);
    if (pick == 4) return "!винфо " + std::to_string(std::uniform_int_distribution<int>(1, 30)(rng));
    return fixed[static_cast<size_t>(pick)];
  };
  if (o.habits) return Habits(o, api, load, bot, mixPlayers, mixText);
  // Warm-up: the pool opens its connections and prepares its statements.
  load.Run(mixPlayers, 2000, o.window, o.batch, mixText);

  if (!o.workOnly) {
    const PhaseResult mix = load.Run(mixPlayers, o.updates, o.window, o.batch, mixText);
    Print("mix", mix);
    std::fflush(stdout);
  }

  auto workText = [](std::mt19937_64&) { return std::string("!работать"); };
  const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
  const ThreadReading work0 = ReadThreads(bot.pid);
  const long long pgTicks0 = bench::ServerTicks(o.pgPid);
  const long long selfTicks0 = CpuTicks(getpid());
  const long long idleTicks0 = IdleTicks();
  const PhaseResult work = load.Run(workPlayers, o.workPlayers, o.workWindow, o.batch, workText);
  const ThreadReading work1 = ReadThreads(bot.pid);
  const double workCpu = static_cast<double>(work1.ticks - work0.ticks) / ticksPerSecond;
  const double pgCpu = static_cast<double>(bench::ServerTicks(o.pgPid) - pgTicks0) / ticksPerSecond;
  const double selfCpu = static_cast<double>(CpuTicks(getpid()) - selfTicks0) / ticksPerSecond;
  const double idle = static_cast<double>(IdleTicks() - idleTicks0) / ticksPerSecond;
  Print("work", work);
  // CPU-seconds per 10,000 work updates: the bot process, the PostgreSQL
  // server, this driver with its fake Bot API; and the share of the machine
  // left idle (all on one machine, so they compete for its cores).
  std::printf("work_cpu_s_per_10k=%.3f\n", workCpu / work.sent * 10000.0);
  // The same by the bot's thread names; what bounds the bot's CPU: the share
  // of it spent in the kernel (sockets, wake-ups, context switches) and its
  // threads' context switches per update (those of threads alive at the end:
  // one that ended within the phase is lost to the count).
  const ThreadSplit workSplit = SplitBetween(work0, work1, work.sent);
  std::printf("work_cpu_s_per_10k_by_thread=%s\n", workSplit.cpuByThread.c_str());
  std::printf("work_bot_kernel_share=%.2f\n", workSplit.kernelShare);
  std::printf("work_bot_switches_per_update=%.1f\n", workSplit.switchesPerUpdate);
  std::printf("work_bot_switches_per_update_by_thread=%s\n", workSplit.switchesByThread.c_str());
  std::printf("work_pg_cpu_s_per_10k=%.3f\n", pgCpu / work.sent * 10000.0);
  std::printf("work_driver_cpu_s_per_10k=%.3f\n", selfCpu / work.sent * 10000.0);
  std::printf("work_idle_percent=%.1f\n",
              100.0 * idle / (work.seconds * static_cast<double>(std::thread::hardware_concurrency())));
  // Cores kept busy on average: the bot, the server, the driver.
  std::printf("work_cores_used=bot:%.2f,postgres:%.2f,driver:%.2f\n", workCpu / work.seconds, pgCpu / work.seconds,
              selfCpu / work.seconds);
  std::fflush(stdout);
  if (o.workOnly) {
    std::printf("bot_dir=%s\n", bot.dir.c_str());
    std::fflush(stdout);
    const bool alive = Alive(bot.pid);
    StopBot(bot);
    api.Stop();
    return alive ? 0 : 1;
  }

  if (o.freshPlayers > 0) {
    // Telegram ids far past the pre-made players: no row has them yet.
    std::vector<int64_t> freshPlayers;
    for (int i = 1; i <= o.freshPlayers; ++i) freshPlayers.push_back(o.tgBase + 100000000 + i);
    const long long freshTicks0 = CpuTicks(bot.pid);
    const PhaseResult fresh = load.Run(freshPlayers, o.freshPlayers, o.workWindow, o.batch, workText);
    const double freshCpu = static_cast<double>(CpuTicks(bot.pid) - freshTicks0) / ticksPerSecond;
    Print("fresh", fresh);
    std::printf("fresh_cpu_s_per_10k=%.3f\n", freshCpu / fresh.sent * 10000.0);
  }
  if (o.nostorePlayers > 0) {
    const std::vector<int64_t> players(workPlayers.begin(),
                                       workPlayers.begin() + std::min<size_t>(workPlayers.size(), o.nostorePlayers));
    auto helpText = [](std::mt19937_64&) { return std::string("!помощь"); };
    const ThreadReading nostore0 = ReadThreads(bot.pid);
    const long long nostorePg0 = bench::ServerTicks(o.pgPid);
    const PhaseResult nostore = load.Run(players, static_cast<int>(players.size()), o.workWindow, o.batch, helpText);
    const ThreadReading nostore1 = ReadThreads(bot.pid);
    const double cpu = static_cast<double>(nostore1.ticks - nostore0.ticks) / ticksPerSecond;
    const double nostorePg = static_cast<double>(bench::ServerTicks(o.pgPid) - nostorePg0) / ticksPerSecond;
    Print("nostore", nostore);
    std::printf("nostore_cpu_s_per_10k=%.3f\n", cpu / nostore.sent * 10000.0);
    // The same split as the work-only phase's, to compare the two.
    const ThreadSplit nostoreSplit = SplitBetween(nostore0, nostore1, nostore.sent);
    std::printf("nostore_cpu_s_per_10k_by_thread=%s\n", nostoreSplit.cpuByThread.c_str());
    std::printf("nostore_bot_switches_per_update_by_thread=%s\n", nostoreSplit.switchesByThread.c_str());
    std::printf("nostore_pg_cpu_s_per_10k=%.3f\n", nostorePg / nostore.sent * 10000.0);
    std::printf("nostore_cores_used=bot:%.2f,postgres:%.2f\n", cpu / nostore.seconds, nostorePg / nostore.seconds);
  }
  const std::string hwmKb = ProcStatusField(bot.pid, "VmHWM");
  std::printf("peak_rss_kb=%s\n", hwmKb.c_str());
  std::printf("threads=%s\n", ProcStatusField(bot.pid, "Threads").c_str());
  std::printf("api_connections=%zu\n", api.ConnectionsAccepted());
  std::fflush(stdout);

  // Idle: nothing to do but hold the long poll and run the passive pass.
  const long long t0 = CpuTicks(bot.pid);
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
  const long long t1 = CpuTicks(bot.pid);
  const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  const double cpu = static_cast<double>(t1 - t0) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::printf("idle_cpu_percent=%.3f\n", 100.0 * cpu / wall);
  std::printf("late_unexpected=%d\n", load.Unexpected());
  const bool alive = Alive(bot.pid);
  std::printf("bot_alive=%d\n", alive ? 1 : 0);
  if (o.backlog > 0) {
    // The backlog: every update waits on the Bot API side at once.
    const long before = load.Replies();
    const int64_t firstId = load.TakeIds(o.backlog);
    std::vector<nlohmann::json> updates;
    updates.reserve(static_cast<size_t>(o.backlog));
    for (int i = 0; i < o.backlog; ++i) {
      const int64_t player = mixPlayers[static_cast<size_t>(i) % mixPlayers.size()];
      updates.push_back({{"update_id", firstId + i},
                         {"message", testsupport::FakeBotApi::TextMessage("!вакансии", player, "Игрок")}});
    }
    // A chat's replies that wait together go out merged into one message
    // (parts separated by a blank line; the command's own text has none), so
    // the backlog counts the replies the messages carry, not the messages.
    // Shared with the listener: a call under way may outlive this phase.
    const auto counted = std::make_shared<std::atomic<long>>(0);
    api.SetReplyListener([counted](const testsupport::Reply& r) {
      if (r.refusal) return;
      long n = 1;
      for (size_t at = r.text.find("\n\n"); at != std::string::npos; at = r.text.find("\n\n", at + 2)) ++n;
      *counted += n;
    });
    std::atomic<long>& parts = *counted;
    const auto b0 = Clock::now();
    api.PushUpdates(std::move(updates));
    long peakKb = 0;
    while (parts.load() < o.backlog && Clock::now() - b0 < std::chrono::seconds(300)) {
      load.WaitReplies(load.Replies() + 1, std::chrono::milliseconds(50));
      peakKb = std::max(peakKb, std::stol(ProcStatusField(bot.pid, "VmRSS")));
    }
    const double backlogSeconds = std::chrono::duration<double>(Clock::now() - b0).count();
    api.SetReplyListener(nullptr);
    std::printf(
        "backlog_updates=%d\nbacklog_answered=%ld\nbacklog_messages=%ld\nbacklog_seconds=%.3f\nbacklog_rss_kb=%ld\n",
        o.backlog, parts.load(), load.Replies() - before, backlogSeconds, peakKb);
  }
  std::printf("bot_dir=%s\n", bot.dir.c_str());
  std::fflush(stdout);
  StopBot(bot);
  if (alive && o.stallPlayers > 0) {
    auto [mongo, err] = testsupport::FakeMongo::StartOnFreeLoopback("bench", "bench");
    if (err) Die(err->Message());
    mongo->SetSilent(true);
    // A fresh bot, the same warm-up, then the work-only phase for the next
    // --stall-players players: once without MongoDB (the control) and once
    // with the silent one, so that the two differ in nothing else.
    int64_t nextPlayer = o.tgBase + o.players + o.workPlayers + 1;
    auto freshBotPhase = [&](const std::string& prefix, const std::string& mongoHost) {
      const long polls = load.Polls();
      Child fresh = StartBot(o, api.BaseURL(), mongoHost);
      std::fprintf(stderr, "bench_e2e: %s bot pid %d, output in %s/bot.out\n", prefix.c_str(), fresh.pid,
                   fresh.dir.c_str());
      if (!load.WaitForFirstPoll(std::chrono::seconds(30), polls) || !Alive(fresh.pid)) {
        StopBot(fresh);
        Die("the " + prefix + " bot did not start polling (see " + fresh.dir + "/bot.out)");
      }
      std::vector<int64_t> players;
      for (int i = 0; i < o.stallPlayers; ++i) players.push_back(nextPlayer++);
      load.Run(mixPlayers, 5000, o.window, o.batch, mixText);
      const PhaseResult r = load.Run(players, o.stallPlayers, o.workWindow, o.batch,
                                     [](std::mt19937_64&) { return std::string("!работать"); });
      Print(prefix, r);
      const auto stopStart = Clock::now();
      StopBot(fresh);
      std::printf("%s_stop_s=%.2f\n%s_bot_dir=%s\n", prefix.c_str(),
                  std::chrono::duration<double>(Clock::now() - stopStart).count(), prefix.c_str(), fresh.dir.c_str());
      std::fflush(stdout);
    };
    freshBotPhase("control_work", "");
    freshBotPhase("stall_work", mongo->Host());
    mongo->Stop();
  }
  api.Stop();
  if (!alive) return 1;

  // The mix once more, against a Bot API that refuses what goes over its
  // limits; only accepted replies count as answered.
  testsupport::FakeBotApi::Options limitedOptions;
  limitedOptions.sendLimits = testsupport::SendLimits::Telegram();
  testsupport::FakeBotApi limitedApi(limitedOptions);
  Load limited(limitedApi);
  limitedApi.SetRequestListener(
      [&limited](const std::string& method, int64_t chatId, Clock::time_point t) {
        if (method == "getUpdates") limited.OnRequest(method, chatId, t);
      },
      /*keepRecords=*/false);
  limitedApi.SetReplyListener([&limited](const testsupport::Reply& r) {
    if (!r.refusal) limited.OnRequest(r.method, r.chatId, Clock::now());
  });
  Child paced = StartBot(o, limitedApi.BaseURL(), "", /*paced=*/true);
  if (!limited.WaitForFirstPoll(std::chrono::seconds(30)) || !Alive(paced.pid)) {
    StopBot(paced);
    Die("the paced bot did not start polling (see " + paced.dir + "/bot.out)");
  }
  const PhaseResult lr = limited.Run(mixPlayers, o.limitedUpdates, o.batch, o.batch, mixText);
  Print("limited", lr);
  const testsupport::RatesSeen perSecond = limitedApi.MaxRates(std::chrono::seconds(1));
  std::printf("limited_lost=%d\n", lr.sent - lr.answered);
  std::printf("limited_429=%zu\n", limitedApi.RateLimited());
  std::printf("limited_max_per_chat_1s=%zu\n", perSecond.perChat);
  std::printf("limited_max_global_1s=%zu\n", perSecond.global);
  std::printf("limited_max_per_group_60s=%zu\n", limitedApi.MaxRates(std::chrono::seconds(60)).perGroup);
  std::fflush(stdout);
  StopBot(paced);
  limitedApi.Stop();
  return 0;
}
