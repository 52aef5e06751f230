// CPU time from /proc: processes, threads, one PostgreSQL server, idle.
#include "bench/support/proc_cpu.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>

namespace bench {

namespace {

// Digits only, so entries such as "self" or "meminfo" in /proc are passed over before std::stol
// turns the name into a number.
bool IsPid(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// The whole of a small /proc file; empty when it cannot be read (a process
// or thread may end between the listing and the read, and a read of its
// files then fails, which a stream would throw for).
std::string ReadProcFile(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string all;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // Zero is the end of the file and a negative value an error; either way the caller gets
    // whatever was read so far.
    if (n <= 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return all;
}

// The first line of a /proc file (comm).
std::string FirstLine(const std::filesystem::path& path) {
  const std::string all = ReadProcFile(path);
  return all.substr(0, all.find('\n'));
}

// The fields after the name in a /proc stat file, numbered from 3 (state).
std::string StatTail(const std::filesystem::path& stat) {
  const std::string all = ReadProcFile(stat);
  // The name stands in parentheses and may itself hold spaces or ')', so the last ')' is the one
  // that ends it: "42 (a) b) S 1" gives "S 1".
  const size_t close = all.rfind(')');
  // The length check keeps substr from throwing on a cut-off line; the 2 skips ')' and the space
  // after it.
  return close == std::string::npos || close + 2 > all.size() ? "" : all.substr(close + 2);
}

}  // namespace

// A file that cannot be read adds nothing, so the result is 0. With `children`, the time of child
// processes that have ended and been waited for counts too.
long long CpuTicksIn(const std::filesystem::path& stat, bool children) {
  std::istringstream s(StatTail(stat));
  std::string field;
  long long total = 0;
  // utime is field 14, stime 15, cutime 16, cstime 17.
  for (int i = 3; i <= 17 && (s >> field); ++i) {
    if (i == 14 || i == 15 || (children && (i == 16 || i == 17))) total += std::stoll(field);
  }
  return total;
}

long long CpuTicks(pid_t pid, bool children) { return CpuTicksIn("/proc/" + std::to_string(pid) + "/stat", children); }

long long KernelTicks(pid_t pid) {
  std::istringstream s(StatTail("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  for (int i = 3; i <= 15 && (s >> field); ++i) {
    if (i == 15) return std::stoll(field);
  }
  return 0;
}

// Keyed by thread id, since several threads may share a name. A process that is gone gives an
// empty map.
std::map<pid_t, ThreadTicks> CpuTicksByThread(pid_t pid) {
  std::map<pid_t, ThreadTicks> ticks;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string tid = entry.path().filename();
    if (!IsPid(tid)) continue;
    const std::string name = FirstLine(entry.path() / "comm");
    if (!name.empty()) ticks[static_cast<pid_t>(std::stol(tid))] = {name, CpuTicksIn(entry.path() / "stat", false)};
  }
  return ticks;
}

// Ticks per thread name between two samples. With before {7: 100}, after {7: 130, 9: 5} and
// processUsed 50, thread 7's name gets 30 and thread 9's gets 5; the 15 left over go to "ended",
// the time of threads no longer there to be read.
std::map<std::string, long long> ThreadTicksUsed(const std::map<pid_t, ThreadTicks>& before,
                                                 const std::map<pid_t, ThreadTicks>& after, long long processUsed) {
  std::map<std::string, long long> used;
  long long live = 0;
  for (const auto& [tid, t] : after) {
    const auto b = before.find(tid);
    const long long u = t.ticks - (b == before.end() ? 0 : b->second.ticks);
    used[t.name] += u;
    live += u;
  }
  if (processUsed > live) used["ended"] += processUsed - live;
  return used;
}

// With a postmaster pid, sums that process and its direct children; otherwise every process named
// postgres. Reaped children are included, so a backend's time moves into its parent's count when
// it exits.
long long ServerTicks(pid_t postmaster) {
  long long total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (!IsPid(name)) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (postmaster > 0) {
      // Field 4 is the parent's pid.
      std::istringstream s(StatTail(entry.path() / "stat"));
      std::string state;
      long parent = 0;
      if (!(s >> state >> parent)) continue;
      if (pid == postmaster || parent == postmaster) total += CpuTicks(pid, true);
      continue;
    }
    if (FirstLine(entry.path() / "comm") == "postgres") total += CpuTicks(pid, true);
  }
  return total;
}

// Here the `ticks` field holds a number of context switches, not CPU time.
std::map<pid_t, ThreadTicks> ContextSwitchesByThread(pid_t pid) {
  std::map<pid_t, ThreadTicks> switches;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string tid = entry.path().filename();
    if (!IsPid(tid)) continue;
    ThreadTicks t{FirstLine(entry.path() / "comm"), 0};
    std::istringstream in(ReadProcFile(entry.path() / "status"));
    for (std::string line; std::getline(in, line);) {
      // Both prefixes are tested at position 0, because the second name contains the first.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        t.ticks += std::stoll(line.substr(line.find(':') + 1));
      }
    }
    switches[static_cast<pid_t>(std::stol(tid))] = std::move(t);
  }
  return switches;
}

long long ContextSwitches(pid_t pid) {
  long long total = 0;
  for (const auto& [tid, t] : ContextSwitchesByThread(pid)) total += t.ticks;
  return total;
}

// The second schedstat number is the time spent runnable but waiting for a CPU. Only threads alive
// now are summed, so the total can fall when one ends.
long long RunQueueWaitNs(pid_t pid) {
  long long total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(ReadProcFile(entry.path() / "schedstat"));
    long long running = 0, waiting = 0;
    if (in >> running >> waiting) total += waiting;
  }
  return total;
}

int ThreadCount(pid_t pid) {
  const std::string status = ReadProcFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\nThreads:");
  if (at == std::string::npos) return 0;
  // 9 is the length of "\nThreads:"; atoi skips the blank before the number.
  return std::atoi(status.c_str() + at + 9);
}

ThreadCountPeak::ThreadCountPeak(std::vector<pid_t> pids) : pids_(std::move(pids)) {
  sampler_ = std::thread([this] {
    while (!done_.load()) {
      // Keeps the largest count of a single process, not the sum: 12 and 30 threads give 30. Only
      // this thread writes peak_, so a separate load and store are enough.
      for (const pid_t pid : pids_) peak_.store(std::max(peak_.load(), ThreadCount(pid)));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
}

int ThreadCountPeak::Stop() {
  done_.store(true);
  // Joining first lets the last sample count; a second call skips the join and returns the same
  // peak.
  if (sampler_.joinable()) sampler_.join();
  return peak_.load();
}

// The first line of /proc/stat sums all CPUs, so this grows by several seconds' worth of ticks per
// second on an idle multi-core machine.
long long IdleTicks() {
  std::istringstream in(ReadProcFile("/proc/stat"));
  std::string cpu;
  long long user = 0, nice = 0, system = 0, idle = 0;
  in >> cpu >> user >> nice >> system >> idle;
  return idle;
}

// Divides tick counts into seconds: at 100 a second, 250 ticks are 2.5 s.
double TicksPerSecond() { return static_cast<double>(sysconf(_SC_CLK_TCK)); }

}  // namespace bench
