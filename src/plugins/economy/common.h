// The small helpers the Economy commands and their rules share: text, time
// left and saturating experience arithmetic. None of them reads or writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/error.h"

namespace plugins::economy {

// printf into a string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A time left rounded to whole seconds, halves away from zero.
int64_t RoundedSeconds(std::chrono::microseconds left);

std::string Join(const std::vector<std::string>& items, const std::string& sep);

// a + b, held at the int64 limits instead of overflowing (experience).
int64_t SaturatingAdd(int64_t a, int64_t b);
// a - b, held at the int64 limits instead of overflowing.
int64_t SaturatingSub(int64_t a, int64_t b);

// The answers for a player row whose group or job row is gone.
utils::Error MissingGroupError();
utils::Error MissingWorkError();

}  // namespace plugins::economy
