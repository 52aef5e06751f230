#include "tessera/ops/logger.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "utils/clock.h"
#include "utils/secrets.h"

namespace tessera {

const LogLevel INFO{0, "info", 37};
const LogLevel WARN{1, "warn", 93};
const LogLevel ERROR{2, "error", 91};
const LogLevel FATAL{3, "fatal", 31};
const LogLevel DEBUG{4, "debug", 32};

namespace {

// Whether standard output could show colour when the process started: a
// terminal whose TERM is not "dumb". Decided once, before main, so that the
// configuration files loaded at start-up cannot change it.
bool DetectColourTerminal() {
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return isatty(STDOUT_FILENO) == 1;
}

const bool kColourTerminal = DetectColourTerminal();

// Colour override set by tests: -1 follows the terminal, 0 off, 1 on.
constexpr int kColourFollowTerminal = -1;

bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Position of the bracket that opens the one closing at s[close], or npos.
size_t MatchOpening(std::string_view s, size_t close, char open, char shut) {
  int depth = 0;
  for (size_t i = close + 1; i-- > 0;) {
    if (s[i] == shut) {
      ++depth;
    } else if (s[i] == open) {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

// The last name component of a function head such as
// "std::vector<T> ns::Class::method" or "bool ns::A::operator==".
std::string LastComponent(std::string_view head) {
  head = TrimRight(head);
  for (size_t pos = head.rfind("operator"); pos != std::string_view::npos;
       pos = pos == 0 ? std::string_view::npos : head.rfind("operator", pos - 1)) {
    bool startsName = pos == 0 || head[pos - 1] == ':' || head[pos - 1] == ' ';
    size_t after = pos + std::strlen("operator");
    bool endsWord = after >= head.size() || !IsIdentifierChar(head[after]);
    if (startsName && endsWord) return std::string(head.substr(pos));
  }
  if (!head.empty() && head.back() == '>') {
    size_t open = MatchOpening(head, head.size() - 1, '<', '>');
    if (open != std::string_view::npos) head = head.substr(0, open);
  }
  size_t begin = head.size();
  while (begin > 0 && (IsIdentifierChar(head[begin - 1]) || head[begin - 1] == '~')) --begin;
  return std::string(head.substr(begin));
}

// The name of the function whose signature (without lambda or template
// suffixes) is s: the last component before its parameter list.
std::string FunctionName(std::string_view s) {
  for (;;) {
    size_t close = s.rfind(')');
    if (close == std::string_view::npos) return LastComponent(s);
    size_t open = MatchOpening(s, close, '(', ')');
    if (open == std::string_view::npos) return LastComponent(s.substr(0, close));
    std::string_view head = TrimRight(s.substr(0, open));
    // A function returning a function pointer reads "R (* ns::f(args))(args)":
    // the name sits inside the parentheses that end the head.
    bool callOperator = head.ends_with("operator()");
    if (head.empty() || head.back() != ')' || callOperator) return LastComponent(head);
    size_t innerOpen = MatchOpening(head, head.size() - 1, '(', ')');
    if (innerOpen == std::string_view::npos) return LastComponent(head);
    s = head.substr(innerOpen + 1, head.size() - innerOpen - 2);
  }
}

// Go's %v for float64: the shortest text that reads back as the same value,
// in decimal for decimal exponents from -4 to 5, otherwise as d.ddde±XX.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    int magnitude = exp < 0 ? -exp : exp;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  size_t intDigits = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intDigits) {
    out += digits;
    out.append(intDigits - digits.size(), '0');
    return out;
  }
  out += digits.substr(0, intDigits);
  out += '.';
  out += digits.substr(intDigits);
  return out;
}

// The current time in local time as "DD.MM.YYYY hh:mm:ss".
std::string FormatNow() {
  auto seconds = std::chrono::floor<std::chrono::seconds>(utils::Now()).time_since_epoch().count();
  time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  localtime_r(&t, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%02d %02d:%02d:%02d", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900,
                local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

std::string LocationText(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return std::string(file) + ":" + MethodNameFromSignature(loc.function_name()) + ":" + std::to_string(loc.line());
}

// Writes all of data to fd, continuing after partial writes and interruptions;
// returns 0 or the errno of the failed write.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// The system's text for an errno value (thread-safe, unlike strerror).
std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Log files are created readable by their owner and group only: requests.log
// holds every player's messages.
constexpr mode_t kLogFileMode = 0640;

// m with the registered secrets masked in every value; m itself when none
// holds one (the common case copies nothing).
const std::vector<LogValue>& WithoutSecrets(const std::vector<LogValue>& m, std::vector<LogValue>& masked) {
  for (size_t i = 0; i < m.size(); ++i) {
    std::string text = utils::RedactSecrets(m[i].Text());
    if (text == m[i].Text()) continue;
    if (masked.empty()) masked.assign(m.begin(), m.end());
    masked[i] = LogValue(std::move(text));
  }
  return masked.empty() ? m : masked;
}

bool NoColorSet() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && value[0] != '\0';
}

}  // namespace

LogValue::LogValue(double v) : text_(FormatFloat(v)) {}

std::string MethodNameFromSignature(std::string_view signature) {
  std::string_view s = TrimRight(signature);
  // Template functions end in " [with T = ...]".
  if (!s.empty() && s.back() == ']') {
    size_t open = MatchOpening(s, s.size() - 1, '[', ']');
    if (open != std::string_view::npos && s.substr(open).starts_with("[with ")) {
      s = TrimRight(s.substr(0, open));
    }
  }
  // A lambda's call operator reads "enclosing(args)::<lambda(args)>", once per
  // nesting level; it is shown as "enclosing.lambda".
  int lambdas = 0;
  while (!s.empty() && s.back() == '>') {
    size_t pos = s.rfind("::<lambda");
    if (pos == std::string_view::npos) {
      if (s.starts_with("<lambda")) {
        ++lambdas;
        s = {};
      }
      break;
    }
    ++lambdas;
    s = s.substr(0, pos);
  }
  std::string name = s.empty() ? std::string() : FunctionName(s);
  if (lambdas == 0) return name.empty() ? std::string("unknown") : name;
  std::string out = name.empty() ? std::string("lambda") : name + ".lambda";
  for (int i = 1; i < lambdas; ++i) out += ".lambda";
  return out;
}

struct Logger::State {
  std::string prefix = "LOG";
  LogLevel level = FATAL;
  bool printTraceback = false;
  bool printTime = true;
  std::vector<LoggerWriter> writers;
  // Lines are written under a shared lock; opening, reopening and closing
  // take it exclusively, so no line is split between two files.
  mutable std::shared_mutex fileMu;
  int fd = -1;           // the log file, -1 until OpenFile succeeds; guarded by fileMu
  std::string fileName;  // guarded by fileMu

  // Test seams; atomic so that a test may flip them while lines are written.
  std::atomic<int> consoleFd{STDOUT_FILENO};
  std::atomic<int> colour{kColourFollowTerminal};

  bool ColourOn() const {
    if (NoColorSet()) return false;
    int forced = colour.load(std::memory_order_relaxed);
    if (forced != kColourFollowTerminal) return forced == 1;
    return kColourTerminal;
  }

  std::string Compose(const LogLevel& lvl, const std::string& location, const std::vector<LogValue>& m) const {
    std::string line = "[" + prefix + "] [";
    for (char c : lvl.t) line += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    line += "]";
    if (printTraceback) line += " [" + location + "]";
    if (printTime) line += " [" + FormatNow() + "]";
    line += ' ';
    for (size_t i = 0; i < m.size(); ++i) {
      if (i > 0) line += ' ';
      line += m[i].Text();
    }
    return line;
  }

  // One message: console, writers, file. While a write failure is being
  // reported (reporting), a further failure ends the process at once.
  void Emit(const LogLevel& lvl, const std::source_location& loc, const std::vector<LogValue>& raw, bool reporting) {
    if (level.n < lvl.n) return;
    std::string location = LocationText(loc);
    // Once for the console, the writers and the file alike.
    std::vector<LogValue> masked;
    const std::vector<LogValue>& m = WithoutSecrets(raw, masked);

    std::string console = Compose(lvl, location, m);
    if (ColourOn()) {
      console = "\x1b[" + std::to_string(lvl.c) + "m" + console + "\x1b[0m";
    }
    console += '\n';
    if (int err = WriteAll(consoleFd.load(std::memory_order_relaxed), console); err != 0) {
      if (reporting) _exit(1);
      ReportAndExit(loc, "write console: " + ErrnoText(err));
    }

    for (const LoggerWriter& writer : writers) writer(lvl, prefix, location, m);

    std::string fileLine = Compose(lvl, location, m) + "\n";
    int err = 0;
    std::string failedFile;
    {
      std::shared_lock lock(fileMu);
      if (fd < 0) return;
      err = WriteAll(fd, fileLine);
      if (err != 0) failedFile = fileName;
    }
    if (err != 0) {
      if (reporting) _exit(1);
      ReportAndExit(loc, "write " + failedFile + ": " + ErrnoText(err));
    }
  }

  [[noreturn]] void ReportAndExit(const std::source_location& loc, std::string message) {
    Emit(FATAL, loc, {LogValue(utils::Error(std::move(message)))}, true);
    std::_Exit(1);
  }
};

Logger::Logger() : state_(std::make_unique<State>()) {}

Logger::~Logger() {
  if (state_->fd >= 0) ::close(state_->fd);
}

Logger& Logger::Prefix(std::string prefix) {
  state_->prefix = std::move(prefix);
  return *this;
}

Logger& Logger::Level(const LogLevel& level) {
  state_->level = level;
  return *this;
}

Logger& Logger::PrintTraceback(bool b) {
  state_->printTraceback = b;
  return *this;
}

Logger& Logger::PrintTime(bool b) {
  state_->printTime = b;
  return *this;
}

Logger& Logger::AddWriters(std::vector<LoggerWriter> writers) {
  for (LoggerWriter& w : writers) state_->writers.push_back(std::move(w));
  return *this;
}

Logger& Logger::OpenFile(const std::string& name) {
  const std::source_location loc = std::source_location::current();
  std::filesystem::path dir = std::filesystem::path(name).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) FatalExit(loc, {LogValue(utils::Error("mkdir " + dir.string() + ": " + ec.message()))});
  }
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0) {
    int err = errno;
    FatalExit(loc, {LogValue(utils::Error("open " + name + ": " + ErrnoText(err)))});
  }
  std::unique_lock lock(state_->fileMu);
  if (state_->fd >= 0) ::close(state_->fd);
  state_->fd = fd;
  state_->fileName = name;
  return *this;
}

utils::Status Logger::CloseFile() {
  std::unique_lock lock(state_->fileMu);
  if (state_->fd < 0) return utils::Error("log file is not open");
  int fd = state_->fd;
  state_->fd = -1;
  if (::close(fd) != 0) {
    int err = errno;
    return utils::Error("close " + state_->fileName + ": " + ErrnoText(err));
  }
  return utils::Ok();
}

utils::Status Logger::ReopenFile() {
  std::string name;
  {
    std::shared_lock lock(state_->fileMu);
    if (state_->fd < 0) return utils::Error("log file is not open");
    name = state_->fileName;
  }
  // Opened before the lock is taken: lines go on to the old file meanwhile.
  const int fresh = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fresh < 0) {
    int err = errno;
    return utils::Error("reopen " + name + ": " + ErrnoText(err));
  }
  int old = -1;
  {
    std::unique_lock lock(state_->fileMu);
    if (state_->fd < 0 || state_->fileName != name) {
      ::close(fresh);  // closed or replaced meanwhile: that wins
      return utils::Error("log file is not open");
    }
    old = state_->fd;
    state_->fd = fresh;
  }
  ::close(old);
  return utils::Ok();
}

void Logger::Log(const LogLevel& level, const std::source_location& loc, const std::vector<LogValue>& m) {
  state_->Emit(level, loc, m, false);
}

void Logger::FatalExit(const std::source_location& loc, const std::vector<LogValue>& m) {
  state_->Emit(FATAL, loc, m, false);
  std::_Exit(1);
}

Logger& Logger::ConsoleFdForTesting(int fd) {
  state_->consoleFd.store(fd, std::memory_order_relaxed);
  return *this;
}

Logger& Logger::ColourForTesting(bool on) {
  state_->colour.store(on ? 1 : 0, std::memory_order_relaxed);
  return *this;
}

std::unique_ptr<Logger> CreateLogger() { return std::make_unique<Logger>(); }

}  // namespace tessera
