#include "database/psql/store.h"

namespace database::psql {

namespace {

// Level L begins at 3·L⁴ experience, for L from 2 up to the top level 199.
constexpr int64_t kTopLevel = 199;

int64_t LevelStart(int64_t level) { return level * level * level * level * 3; }

}  // namespace

std::pair<int64_t, int64_t> CountLevel(int64_t userXp) {
  int64_t nextLevel = 2;
  int64_t needXp = LevelStart(nextLevel);
  while (userXp >= needXp && nextLevel <= kTopLevel) {
    ++nextLevel;
    needXp = LevelStart(nextLevel);
  }
  return {nextLevel - 1, needXp};
}

}  // namespace database::psql
