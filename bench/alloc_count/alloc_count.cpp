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

#include "bench/alloc_count/alloc_dump.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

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
