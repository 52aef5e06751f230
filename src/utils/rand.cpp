#include "utils/rand.h"

#include <chrono>
#include <random>
#include <thread>

namespace utils {
namespace {

// Each thread draws from its own generator, seeded from the system's entropy
// source the first time the thread asks for a number; no lock is needed.
std::mt19937_64& Generator() {
  thread_local std::mt19937_64 generator = [] {
    std::seed_seq::result_type words[8];
    try {
      std::random_device device;
      for (auto& word : words) word = device();
    } catch (...) {
      // No entropy source: fall back to the time and the thread's identity.
      const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      const auto id = std::hash<std::thread::id>{}(std::this_thread::get_id());
      for (size_t i = 0; i < std::size(words); ++i) {
        words[i] = static_cast<std::seed_seq::result_type>((now >> (i * 4)) ^ (id >> i) ^ i);
      }
    }
    std::seed_seq seed(std::begin(words), std::end(words));
    return std::mt19937_64(seed);
  }();
  return generator;
}

}  // namespace

int64_t RandRange(int64_t min, int64_t max) {
  if (max <= min) return min;
  // The span may exceed INT64_MAX (min = INT64_MIN, max = INT64_MAX): unsigned
  // arithmetic wraps where signed arithmetic would overflow.
  const uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
  std::uniform_int_distribution<uint64_t> draw(0, span - 1);
  return static_cast<int64_t>(static_cast<uint64_t>(min) + draw(Generator()));
}

}  // namespace utils
