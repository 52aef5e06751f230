// What the counting allocator and its backtrace-recording form share: the
// counts of each kind of allocation and the dump of them to the file
// BENCH_ALLOC_OUT names (written beside it and renamed over it, so a reader
// sees one whole dump or the one before). Included by one library each, so
// everything here is that library's own.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

// Writes the counts to a file beside outPath and renames it over outPath.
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

}  // namespace
