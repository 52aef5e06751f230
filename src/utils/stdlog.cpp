#include "utils/stdlog.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "utils/clock.h"
#include "utils/secrets.h"

namespace utils {

void StdLog(std::string_view raw) {
  const std::string text = RedactSecrets(std::string(raw));
  const std::time_t now = std::chrono::system_clock::to_time_t(Now());
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  // One line, also for a message of several (libpq adds a hint line): each
  // line break and the indentation after it become one blank.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') {
      line.push_back(text[i]);
      continue;
    }
    while (i + 1 < text.size() &&
           (text[i + 1] == '\n' || text[i + 1] == '\r' || text[i + 1] == '\t' || text[i + 1] == ' '))
      ++i;
    if (i + 1 < text.size()) line.push_back(' ');
  }
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void StdLogAndExit(std::string_view text) {
  StdLog(text);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace utils
