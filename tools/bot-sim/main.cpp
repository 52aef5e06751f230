// bot-sim: the fake Bot API of the tests with a terminal chat. Point the bot's TG_API_URL at
// it and chat as a player; every reply of the bot is printed as it arrives.
//
//   bot-sim [--port N] [--port-file FILE] [--script FILE] [--id ID] [--name NAME] [--stop-first PIDFILE]
//
// --port 0 (the default) picks a free port and prints "port N" as the first
// line, or writes N to --port-file instead. Lines come from the terminal, a
// pipe or --script FILE; EOF, /quit, SIGINT (Ctrl-C) or SIGTERM ends the chat.
// With --stop-first, the process whose id PIDFILE holds (the bot, or what
// runs it) is sent SIGTERM at the end and waited for before the simulator
// stops serving, so that the bot can still confirm its last updates.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/fake_bot_api.h"
#include "tools/bot-sim/terminal_chat.h"

namespace {

constexpr int64_t kDefaultPlayerId = 1001;
// At the end of piped input: how long the bot may take to fetch what was sent,
// and how long a quiet spell means it has answered everything.
constexpr auto kDeliverLimit = std::chrono::seconds(10);
constexpr auto kQuietSpell = std::chrono::milliseconds(1500);
constexpr auto kQuietLimit = std::chrono::seconds(15);
// The longest wait for --stop-first's process: above the bot's own stop limit.
constexpr auto kStopFirstLimit = std::chrono::seconds(60);

struct Options {
  int port = 0;
  std::string portFile;
  std::string script;
  std::string stopFirst;  // a file holding the id of the process to stop before the server
  botsim::Player player{kDefaultPlayerId, ""};
};

[[noreturn]] void Usage(const std::string& problem) {
  std::cerr << "bot-sim: " << problem << "\n"
            << "usage: bot-sim [--port N] [--port-file FILE] [--script FILE] [--id ID] [--name NAME]"
               " [--stop-first PIDFILE]\n";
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
    } else if (flag == "--stop-first") {
      o.stopFirst = value;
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

// Sends SIGTERM to the process whose id `pidFile` holds and waits until it has
// ended, at most kStopFirstLimit. Nothing when the file holds no live process.
void StopFirst(const std::string& pidFile) {
  std::ifstream in(pidFile);
  long long pid = 0;
  if (!(in >> pid) || pid <= 1 || pid > INT32_MAX) return;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
    if (pidfd >= 0) close(pidfd);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopFirstLimit;
  if (pidfd >= 0) {
    // Readable once the process has ended.
    pollfd p{pidfd, POLLIN, 0};
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kStopFirstLimit).count();
    while (poll(&p, 1, static_cast<int>(limit)) < 0 && errno == EINTR) {
    }
    close(pidfd);
    return;
  }
  // No pidfd (an old kernel): ask until it is gone.
  while (kill(static_cast<pid_t>(pid), 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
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

  // SIGINT and SIGTERM end the chat in order (see Finish): blocked in every
  // thread, the server's included, and taken by a thread of their own.
  // Both outlive main: a signal may still come while the process exits.
  static sigset_t stopSignals;
  static std::once_flag finished;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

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
  server.SetRateLimitListener([&terminal](const std::string& method, int64_t chatId, int64_t retryAfter) {
    terminal.ShowRateLimit(method, chatId, retryAfter);
  });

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

  // The end, once, whoever comes first: the input's end or a signal. The bot
  // is stopped before the server, then a signal ends the process as it would have.
  const auto finish = [&](int signal) {
    std::call_once(finished, [&] {
      if (!options.stopFirst.empty()) {
        if (interactive) terminal.Note("stopping the bot, then the simulator");
        StopFirst(options.stopFirst);
      }
      if (interactive) std::cout << "\n";
      std::cout << std::flush;
      server.Stop();
    });
    if (signal != 0) {
      std::signal(signal, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
      raise(signal);
      _exit(128 + signal);
    }
  };
  // A copy of finish: once the end has run it touches nothing of main's.
  std::thread([finish] {
    int signal = 0;
    if (sigwait(&stopSignals, &signal) == 0) finish(signal);
  }).detach();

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
  finish(0);
  return 0;
}
