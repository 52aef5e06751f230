// The Economy executors and the small helpers they share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/sender.h"
#include "tessera/dispatch/context.h"
#include "utils/error.h"

namespace plugins::economy {

void profile(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);
void aboutGroup(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);
void about(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);
void code(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);
void work(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);
void vacancies(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);
void getAJob(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);
void collect(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);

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
