// bot-sim: the fake Bot API of the tests with a terminal chat. Point the bot's TG_API_URL at
// it and chat as a player; every reply of the bot is printed as it arrives.
//
//   bot-sim [--port N] [--port-file FILE] [--script FILE] [--id ID] [--name NAME]
//
// --port 0 (the default) picks a free port and prints "port N" as the first
// line, or writes N to --port-file instead. Lines come from the terminal, a
// pipe or --script FILE; EOF or /quit ends the chat.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/fake_bot_api.h"
#include "tools/bot-sim/terminal_chat.h"

namespace {

constexpr int64_t kDefaultPlayerId = 1001;
// At the end of piped input: how long the bot may take to fetch what was sent,
// and how long a quiet spell means it has answered everything.
constexpr auto kDeliverLimit = std::chrono::seconds(10);
constexpr auto kQuietSpell = std::chrono::milliseconds(1500);
constexpr auto kQuietLimit = std::chrono::seconds(15);

struct Options {
  int port = 0;
  std::string portFile;
  std::string script;
  botsim::Player player{kDefaultPlayerId, ""};
};

[[noreturn]] void Usage(const std::string& problem) {
  std::cerr << "bot-sim: " << problem << "\n"
            << "usage: bot-sim [--port N] [--port-file FILE] [--script FILE] [--id ID] [--name NAME]\n";
  std::exit(2);
}

int64_t ParseNumber(const std::string& flag, const std::string& text, int64_t min, int64_t max) {
  try {
    size_t used = 0;
    const long long v = std::stoll(text, &used);
    if (used == text.size() && v >= min && v <= max) return v;
  } catch (const std::exception&) {
  }
  Usage(flag + " wants a number from " + std::to_string(min) + " to " + std::to_string(max));
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") Usage("a local Bot API with a terminal chat");
    if (i + 1 >= argc) Usage(flag + " wants a value");
    const std::string value = argv[++i];
    if (flag == "--port") {
      o.port = static_cast<int>(ParseNumber(flag, value, 0, 65535));
    } else if (flag == "--port-file") {
      o.portFile = value;
    } else if (flag == "--script") {
      o.script = value;
    } else if (flag == "--id") {
      o.player.id = ParseNumber(flag, value, 1, INT64_MAX);
    } else if (flag == "--name") {
      o.player.firstName = value;
    } else {
      Usage("unknown option " + flag);
    }
  }
  if (o.player.firstName.empty()) {
    const char* user = std::getenv("USER");
    o.player.firstName = user && *user ? user : "Игрок";
  }
  return o;
}

bool ColourWanted() {
  const char* noColor = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  if (noColor && *noColor) return false;
  if (term && std::string(term) == "dumb") return false;
  return isatty(STDOUT_FILENO) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseArgs(argc, argv);

  std::ifstream scriptFile;
  if (!options.script.empty()) {
    scriptFile.open(options.script);
    if (!scriptFile) Usage("cannot read " + options.script);
  }
  std::istream& in = options.script.empty() ? std::cin : scriptFile;
  const bool interactive = options.script.empty() && isatty(STDIN_FILENO) != 0;

  std::unique_ptr<testsupport::FakeBotApi> api;
  try {
    api = std::make_unique<testsupport::FakeBotApi>(testsupport::FakeBotApi::SimulatorOptions(options.port));
  } catch (const std::exception& e) {
    std::cerr << "bot-sim: " << e.what() << "\n";
    return 1;
  }
  testsupport::FakeBotApi& server = *api;
  botsim::TerminalChat terminal(std::cout, server, options.player, ColourWanted(), !interactive);
  server.SetReplyListener([&terminal](const testsupport::Reply& reply) { terminal.ShowReply(reply); });

  if (!options.portFile.empty()) {
    // Written whole under another name first, so a reader never sees half a number.
    const std::string tmp = options.portFile + ".tmp";
    std::ofstream(tmp) << server.Port() << "\n";
    if (std::rename(tmp.c_str(), options.portFile.c_str()) != 0) {
      std::cerr << "bot-sim: cannot write " << options.portFile << "\n";
      server.Stop();
      return 1;
    }
  } else if (options.port == 0) {
    std::cout << "port " << server.Port() << std::endl;
  }
  if (interactive) {
    terminal.Note("Bot API simulator on http://127.0.0.1:" + std::to_string(server.Port()) + ", chatting as " +
                  options.player.firstName + " (id " + std::to_string(options.player.id) +
                  "). /help lists the commands.");
  }

  std::string line;
  bool sentAny = false;
  while (std::getline(in, line)) {
    if (!terminal.HandleLine(line)) break;
    sentAny = true;
  }
  if (!interactive && sentAny && in.eof()) {
    // Piped input ends long before the bot has answered it.
    server.WaitDelivered(kDeliverLimit);
    terminal.WaitQuiet(kQuietSpell, kQuietLimit);
  }
  if (interactive) std::cout << "\n";
  server.Stop();
  return 0;
}
