#include "plugins/economy/commands.h"
#include "tessera/runtime/bot.h"
#include "tessera/runtime/settings.h"

#ifndef BOT_COMPILER_NAME
#define BOT_COMPILER_NAME "unknown"
#endif
#ifndef BOT_COMPILER_VERSION
#define BOT_COMPILER_VERSION "unknown"
#endif

namespace plugins::economy {

namespace {
// The compiler this program was built with, fixed at build time.
constexpr const char kRuntimeLine[] = BOT_COMPILER_NAME ": " BOT_COMPILER_VERSION;
}  // namespace

void about(const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
  ctx.Answer(std::string(kRuntimeLine) + "\n" + Sprintf("Версия tessera: %s", tessera::Version().c_str()));
}

// Registered for its words; it answers nothing and touches no store.
void code(const tessera::MsgContext&, const tessera::DatabaseContext&) {}

}  // namespace plugins::economy
