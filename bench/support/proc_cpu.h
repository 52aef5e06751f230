// CPU time of processes and of the machine, read from /proc, for the
// benchmark drivers' per-phase figures (ticks of sysconf(_SC_CLK_TCK)).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// utime + stime in a /proc stat file; with children, also the time of the
// children it has reaped (cutime + cstime).
long long CpuTicksIn(const std::filesystem::path& stat, bool children);
long long CpuTicks(pid_t pid, bool children = false);
// stime alone: the part of CpuTicks spent in the kernel on the process's behalf.
long long KernelTicks(pid_t pid);

// CPU ticks of pid's live threads by thread id, with each one's name
// (work, send, poll, ...).
struct ThreadTicks {
  std::string name;
  long long ticks = 0;
};
std::map<pid_t, ThreadTicks> CpuTicksByThread(pid_t pid);

// Ticks used between two readings, summed by thread name; threads that ended
// in between are counted from the process's total (which keeps their time)
// under "ended".
std::map<std::string, long long> ThreadTicksUsed(const std::map<pid_t, ThreadTicks>& before,
                                                 const std::map<pid_t, ThreadTicks>& after, long long processUsed);

// CPU ticks of one PostgreSQL server: its postmaster, with the backends it
// has reaped, and its live children. With postmaster 0: every process named
// postgres on the machine (other clusters included).
long long ServerTicks(pid_t postmaster);

// Context switches of pid's threads that are alive, voluntary and not.
long long ContextSwitches(pid_t pid);
// The same by thread, with each one's name (the count in `ticks`).
std::map<pid_t, ThreadTicks> ContextSwitchesByThread(pid_t pid);

// Nanoseconds pid's live threads have spent runnable but waiting for a CPU
// (/proc/<pid>/task/<tid>/schedstat, its second field): time the scheduler
// gave to other processes while these had work.
long long RunQueueWaitNs(pid_t pid);

// The number of pid's threads (Threads in /proc/<pid>/status); 0 when it
// cannot be read.
int ThreadCount(pid_t pid);

// Samples the thread count of each of pids every 50 ms from construction to
// Stop (or destruction): the highest count any one of them reached.
class ThreadCountPeak {
 public:
  explicit ThreadCountPeak(std::vector<pid_t> pids);
  ~ThreadCountPeak() { Stop(); }
  ThreadCountPeak(const ThreadCountPeak&) = delete;
  ThreadCountPeak& operator=(const ThreadCountPeak&) = delete;
  // Ends the sampling and returns the peak.
  int Stop();

 private:
  std::vector<pid_t> pids_;
  std::atomic<bool> done_{false};
  std::atomic<int> peak_{0};
  std::thread sampler_;
};

// Idle ticks of the whole machine, all cores together.
long long IdleTicks();

double TicksPerSecond();

}  // namespace bench
