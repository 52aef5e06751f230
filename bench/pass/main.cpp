// Times the passive-income pass: opens the pool as the bot does (PSQL_* from
// the environment) and runs the pass step --passes times, printing the time
// of each and, separately, the time of the due-player query alone.
//
//   PSQL_USER=... PSQL_HOST=host:port PSQL_NAME=... bench_pass [--passes N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "database/database.h"
#include "database/psql/store.h"
#include "plugins/economy/passive_income.h"
#include "tessera/ops/logger.h"
#include "utils/clock.h"

int main(int argc, char** argv) {
  int passes = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--passes") passes = std::atoi(argv[i + 1]);
  }
  database::ConnectPostgres();  // ends the process on failure
  // Threshold FATAL: the pass's per-player debug lines are not written.
  auto logger = tessera::CreateLogger();

  using Clock = std::chrono::steady_clock;
  const auto q0 = Clock::now();
  auto [due, err] = database::psql::GetDueUsers(utils::Now() - std::chrono::hours(3));
  const double queryS = std::chrono::duration<double>(Clock::now() - q0).count();
  if (err) {
    std::fprintf(stderr, "bench_pass: %s\n", err->Message().c_str());
    return 1;
  }
  std::printf("due_query_s=%.4f\ndue_ids=%zu\n", queryS, due.size());
  plugins::economy::StuckPlayers stuck;
  for (int p = 0; p < passes; ++p) {
    const auto t0 = Clock::now();
    plugins::economy::PassiveIncomePass(*logger, stuck);
    std::printf("pass_%d_s=%.4f\n", p + 1, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return 0;
}
