// build/bot as a child process of a benchmark driver, on one prepared
// PostgreSQL database, and the command-line options that say where it is.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace bench {

using Env = std::vector<std::pair<std::string, std::string>>;

struct BotTarget {
  std::string bot;  // absolute once parsed
  std::string pgHost = "127.0.0.1";
  std::string pgPort = "5432";
  std::string pgUser = "postgres";
  std::string pgName = "bench";
  std::string pool;  // empty: the bot's default
  std::string cpus;  // a CPU list for the bot ("8-11", "3,5"); empty: the driver's own
  Env env;           // more of the bot's environment (--bot-env NAME=VALUE, repeatable)
};

// Takes --bot, --pg-host, --pg-port, --pg-user, --pg-name, --pool, --bot-cpus
// and --bot-env; false for any other key.
bool ParseTargetOption(const std::string& key, const std::string& value, BotTarget& target);
// Checks that --bot was given and makes it absolute (the child runs in a
// directory of its own); the error text, or empty.
std::string ResolveBot(BotTarget& target);

// The CPUs of a list such as "0-7,12"; empty when it is not one.
std::vector<int> ParseCpuList(const std::string& list);

struct Child {
  pid_t pid = -1;
  std::string dir;  // the child's working directory, its output in bot.out
};

// The sending limits off: the fake Bot API enforces none, so the bot's
// pacing would set the rate.
Env Unpaced();

// Starts the bot in a new directory /tmp/<dirPrefix>.XXXXXX with a clean
// environment: PATH, the test token and apiUrl, the database settings,
// MongoDB on 127.0.0.1 without a database name (the log store drops its
// documents), DEBUG false, NO_COLOR; then target.env and `extra`, which may
// override them. With target.cpus set, the bot runs on those CPUs only.
// Ends the driver with status 1 when it cannot.
Child StartBot(const BotTarget& target, const std::string& dirPrefix, const std::string& apiUrl, const Env& extra);

// Still running (not reaped).
bool Alive(pid_t pid);
// SIGTERM, then SIGKILL if it has not ended within `grace`.
void StopBot(Child& c, std::chrono::milliseconds grace);

}  // namespace bench
