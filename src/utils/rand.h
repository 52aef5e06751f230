// The process-wide random source, seeded unpredictably at start.
#pragma once

#include <cstdint>

namespace utils {

// A uniform integer from min up to but not including max; min when max <= min.
// Safe to call from many threads at once.
int64_t RandRange(int64_t min, int64_t max);

}  // namespace utils
