// A backtrace-recording form of the counting allocator (bench/alloc_count),
// for finding where allocations come from: loaded into the bot in its place
// (bench_e2e --habits 1 --alloc-lib PATH), it answers the same dumps, and
// between the first and the second dump (the work-only phase) and the second
// and the third (the !помощь phase) it records the call stack of every
// malloc, calloc, realloc and operator new, counting equal stacks together.
// After the third dump (or at exit) it writes the stacks, each with its phase, kind and count, and the
// process's mappings to /tmp/alloc-trace.PID; bench/alloc_trace/rank.py
// turns that into a ranking of call sites.
//
// Recording stops at the first of a thread's nested allocations (the
// unwinder's own) and when the table is full; both are counted in the file.
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "bench/alloc_count/alloc_dump.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

constexpr int kDepth = 40;
constexpr size_t kSlots = 1 << 16;
enum Kind : uint8_t { kMalloc, kCalloc, kRealloc, kNew };

struct Stack {
  uint64_t hash;
  uint64_t count[2];
  uint64_t bytes[2];
  uint8_t kind;
  uint8_t depth;
  void* frames[kDepth];
};

Stack* table;  // kSlots entries, from mmap-free __libc_calloc at start
std::atomic_flag tableLock = ATOMIC_FLAG_INIT;
std::atomic<uint64_t> dropped{0}, nested{0};
__attribute__((tls_model("initial-exec"))) thread_local bool inside = false;

void Record(Kind kind, size_t size) {
  const uint64_t phase = dumps.load(std::memory_order_relaxed);
  if (phase < 1 || phase > 2 || !table) return;
  if (inside) {
    nested.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  inside = true;
  void* frames[kDepth + 2];
  const int n = backtrace(frames, kDepth + 2);
  // frames[0] is Record, frames[1] the hook.
  const int depth = n > 2 ? n - 2 : 0;
  uint64_t h = 1469598103934665603ull ^ kind;
  for (int i = 0; i < depth; ++i) h = (h ^ reinterpret_cast<uintptr_t>(frames[i + 2])) * 1099511628211ull;
  if (h == 0) h = 1;
  while (tableLock.test_and_set(std::memory_order_acquire)) {
  }
  bool stored = false;
  for (size_t probe = 0, at = h & (kSlots - 1); probe < kSlots / 2; ++probe, at = (at + 1) & (kSlots - 1)) {
    Stack& s = table[at];
    if (s.hash == 0) {
      s.hash = h;
      s.kind = kind;
      s.depth = static_cast<uint8_t>(depth);
      std::memcpy(s.frames, frames + 2, sizeof(void*) * depth);
    } else if (s.hash != h || s.kind != kind || s.depth != depth ||
               std::memcmp(s.frames, frames + 2, sizeof(void*) * depth) != 0) {
      continue;
    }
    s.count[phase - 1] += 1;
    s.bytes[phase - 1] += size;
    stored = true;
    break;
  }
  tableLock.clear(std::memory_order_release);
  if (!stored) dropped.fetch_add(1, std::memory_order_relaxed);
  inside = false;
}

void OnSignal(int) { Dump(); }

void* Watch(void*);

__attribute__((constructor)) void Start() {
  inside = true;
  void* warm[4];
  backtrace(warm, 4);  // loads the unwinder before anything is recorded
  table = static_cast<Stack*>(__libc_calloc(kSlots, sizeof(Stack)));
  inside = false;
  const char* path = getenv("BENCH_ALLOC_OUT");
  if (!path || !*path || std::strlen(path) >= sizeof outPath) return;
  std::strcpy(outPath, path);
  std::snprintf(tmpPath, sizeof tmpPath, "%s.tmp", outPath);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR2, &action, nullptr);
  pthread_t watcher;
  if (pthread_create(&watcher, nullptr, Watch, nullptr) == 0) pthread_detach(watcher);
}

std::atomic<bool> written{false};

// Writes the trace once: from the watcher thread after the third dump, or at
// exit when that has not happened.
void WriteTrace() {
  if (written.exchange(true)) return;
  inside = true;
  char path[64];
  std::snprintf(path, sizeof path, "/tmp/alloc-trace.%d", static_cast<int>(getpid()));
  FILE* out = std::fopen(path, "w");
  if (!out || !table) return;
  std::fprintf(out, "dropped %llu nested %llu\n", static_cast<unsigned long long>(dropped.load()),
               static_cast<unsigned long long>(nested.load()));
  static const char* const kinds[] = {"malloc", "calloc", "realloc", "new"};
  for (size_t i = 0; i < kSlots; ++i) {
    const Stack& s = table[i];
    if (s.hash == 0) continue;
    for (int p = 0; p < 2; ++p) {
      if (s.count[p] == 0) continue;
      std::fprintf(out, "stack %d %s %llu %llu", p, kinds[s.kind], static_cast<unsigned long long>(s.count[p]),
                   static_cast<unsigned long long>(s.bytes[p]));
      for (int f = 0; f < s.depth; ++f) std::fprintf(out, " %p", s.frames[f]);
      std::fputc('\n', out);
    }
  }
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps) {
    char line[1024];
    while (std::fgets(line, sizeof line, maps)) std::fprintf(out, "map %s", line);
    std::fclose(maps);
  }
  std::fclose(out);
}

__attribute__((destructor)) void Finish() {
  Dump();
  WriteTrace();
}

// The bot may end without running destructors: a thread of the library's
// own writes the trace as soon as the third dump (after !помощь) is asked for.
void* Watch(void*) {
  inside = true;
  while (dumps.load() < 3) usleep(20000);
  WriteTrace();
  return nullptr;
}

void* New(size_t size) {
  news.Add(size);
  Record(kNew, size);
  void* p = __libc_malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void* NewAligned(size_t size, std::align_val_t alignment) {
  news.Add(size);
  Record(kNew, size);
  void* p = __libc_memalign(static_cast<size_t>(alignment), size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  mallocs.Add(size);
  Record(kMalloc, size);
  return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
  callocs.Add(n * size);
  Record(kCalloc, n * size);
  return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size) {
  reallocs.Add(size);
  Record(kRealloc, size);
  return __libc_realloc(p, size);
}

void* memalign(size_t alignment, size_t size) {
  mallocs.Add(size);
  Record(kMalloc, size);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  mallocs.Add(size);
  Record(kMalloc, size);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  mallocs.Add(size);
  Record(kMalloc, size);
  void* p = __libc_memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"

void* operator new(size_t size) { return New(size); }
void* operator new[](size_t size) { return New(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  news.Add(size);
  Record(kNew, size);
  return __libc_malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  news.Add(size);
  Record(kNew, size);
  return __libc_malloc(size ? size : 1);
}
void* operator new(size_t size, std::align_val_t alignment) { return NewAligned(size, alignment); }
void* operator new[](size_t size, std::align_val_t alignment) { return NewAligned(size, alignment); }
