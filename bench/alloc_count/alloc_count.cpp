// A counting allocator for the benchmarks, loaded into the bot with
// LD_PRELOAD: it counts the calls of malloc, calloc, realloc (and the aligned
// forms with malloc) and of operator new, with the bytes each asked for, and
// hands every call on to glibc's own allocator. The counts are written to
// the file BENCH_ALLOC_OUT names on SIGUSR2 and at exit, as key=value lines
// with a rising `dumps=N` first; the process's context switches (getrusage,
// every thread's, those that ended included) come with them.
//
// Nothing here allocates: the counters are constant-initialised atomics and
// the dump formats its numbers by hand, so it is safe inside a signal handler.
#include <fcntl.h>
#include <malloc.h>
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

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

struct Counter {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> bytes{0};
  void Add(size_t n) {
    calls.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(n, std::memory_order_relaxed);
  }
};

Counter mallocs, callocs, reallocs, news;
std::atomic<uint64_t> dumps{0};
char outPath[512];
char tmpPath[520];

// Appends "key=value\n" to buf at *at (room permitting).
void Put(char* buf, size_t size, size_t* at, const char* key, uint64_t value) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  const size_t keyLen = std::strlen(key);
  if (*at + keyLen + n + 2 > size) return;
  std::memcpy(buf + *at, key, keyLen);
  *at += keyLen;
  buf[(*at)++] = '=';
  while (n > 0) buf[(*at)++] = digits[--n];
  buf[(*at)++] = '\n';
}

// Writes the counts to a file beside outPath and renames it over outPath, so
// a reader sees one whole dump or the one before.
void Dump() {
  if (outPath[0] == '\0') return;
  const int saved = errno;
  char buf[1024];
  size_t at = 0;
  Put(buf, sizeof buf, &at, "dumps", dumps.fetch_add(1) + 1);
  const auto load = [](const std::atomic<uint64_t>& v) { return v.load(std::memory_order_relaxed); };
  Put(buf, sizeof buf, &at, "malloc_calls", load(mallocs.calls));
  Put(buf, sizeof buf, &at, "malloc_bytes", load(mallocs.bytes));
  Put(buf, sizeof buf, &at, "calloc_calls", load(callocs.calls));
  Put(buf, sizeof buf, &at, "calloc_bytes", load(callocs.bytes));
  Put(buf, sizeof buf, &at, "realloc_calls", load(reallocs.calls));
  Put(buf, sizeof buf, &at, "realloc_bytes", load(reallocs.bytes));
  Put(buf, sizeof buf, &at, "new_calls", load(news.calls));
  Put(buf, sizeof buf, &at, "new_bytes", load(news.bytes));
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    Put(buf, sizeof buf, &at, "voluntary_switches", static_cast<uint64_t>(usage.ru_nvcsw));
    Put(buf, sizeof buf, &at, "involuntary_switches", static_cast<uint64_t>(usage.ru_nivcsw));
  }
  const int fd = open(tmpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    size_t done = 0;
    while (done < at) {
      const ssize_t n = write(fd, buf + done, at - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
    if (done == at) rename(tmpPath, outPath);
  }
  errno = saved;
}

void OnSignal(int) { Dump(); }

__attribute__((constructor)) void Start() {
  const char* path = getenv("BENCH_ALLOC_OUT");
  if (!path || !*path || std::strlen(path) >= sizeof outPath) return;
  std::strcpy(outPath, path);
  std::snprintf(tmpPath, sizeof tmpPath, "%s.tmp", outPath);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR2, &action, nullptr);
}

__attribute__((destructor)) void Finish() { Dump(); }

void* New(size_t size) {
  news.Add(size);
  void* p = __libc_malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void* NewAligned(size_t size, std::align_val_t alignment) {
  news.Add(size);
  void* p = __libc_memalign(static_cast<size_t>(alignment), size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  mallocs.Add(size);
  return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
  callocs.Add(n * size);
  return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size) {
  reallocs.Add(size);
  return __libc_realloc(p, size);
}

void* memalign(size_t alignment, size_t size) {
  mallocs.Add(size);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  mallocs.Add(size);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  mallocs.Add(size);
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
  return __libc_malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  news.Add(size);
  return __libc_malloc(size ? size : 1);
}
void* operator new(size_t size, std::align_val_t alignment) { return NewAligned(size, alignment); }
void* operator new[](size_t size, std::align_val_t alignment) { return NewAligned(size, alignment); }
