#include "database/dotenv.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_map>

namespace database {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         IsBlank(c);
}

bool IsNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

std::string TrimBlanks(std::string_view s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && IsBlank(s[begin])) ++begin;
  while (end > begin && IsBlank(s[end - 1])) --end;
  return std::string(s.substr(begin, end - begin));
}

// Pairs in first-appearance order with an index for "the last value wins".
class Statements {
 public:
  void Set(const std::string& key, std::string value) {
    const auto [it, inserted] = index_.try_emplace(key, pairs_.size());
    if (inserted) {
      pairs_.emplace_back(key, std::move(value));
    } else {
      pairs_[it->second].second = std::move(value);
    }
  }
  const std::string* Find(const std::string& key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &pairs_[it->second].second;
  }
  Pairs Take() { return std::move(pairs_); }

 private:
  Pairs pairs_;
  std::unordered_map<std::string, size_t> index_;
};

// Replaces $NAME and ${NAME} with what earlier statements of the same file set
// (nothing when they set nothing); \$NAME stays as $NAME; any other "$" stays.
std::string Expand(std::string_view value, const Statements& known) {
  std::string out;
  out.reserve(value.size());
  size_t i = 0;
  while (i < value.size()) {
    const bool escaped = value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '$';
    const size_t dollar = escaped ? i + 1 : i;
    if (value[dollar] != '$') {
      out += value[i++];
      continue;
    }
    // Find the reference after the "$": NAME or {NAME}.
    size_t nameBegin = dollar + 1;
    size_t nameEnd = nameBegin;
    size_t refEnd = 0;  // one past the reference; 0 when there is none
    if (nameBegin < value.size() && value[nameBegin] == '{') {
      ++nameBegin;
      nameEnd = nameBegin;
      while (nameEnd < value.size() && IsNameChar(value[nameEnd])) ++nameEnd;
      if (nameEnd > nameBegin && nameEnd < value.size() && value[nameEnd] == '}') {
        refEnd = nameEnd + 1;
      }
    } else {
      while (nameEnd < value.size() && IsNameChar(value[nameEnd])) ++nameEnd;
      if (nameEnd > nameBegin) refEnd = nameEnd;
    }
    if (refEnd == 0) {
      // Not a reference: the text stays as it is, backslash included.
      out.append(value.substr(i, dollar + 1 - i));
      i = dollar + 1;
      continue;
    }
    if (escaped) {
      out.append(value.substr(dollar, refEnd - dollar));
    } else if (const std::string* found = known.Find(std::string(value.substr(nameBegin, nameEnd - nameBegin)))) {
      out += *found;
    }
    i = refEnd;
  }
  return out;
}

// Double-quoted escapes: \n and \r become line feed and carriage return; a
// backslash before "$" is kept for the expansion; any other backslash is
// dropped and the character after it stays.
std::string Unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char next = value[++i];
    if (next == 'n') {
      out += '\n';
    } else if (next == 'r') {
      out += '\r';
    } else if (next == '$') {
      out += "\\$";
    } else {
      out += next;
    }
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string content) : text_(std::move(content)) {}

  utils::Result<Pairs> Run() {
    while (true) {
      SkipSpace();
      if (pos_ >= text_.size()) break;
      if (text_[pos_] == '#') {
        SkipLine();
        continue;
      }
      std::string key;
      if (auto err = ReadKey(key)) return {{}, err};
      std::string value;
      if (auto err = ReadValue(value)) return {{}, err};
      statements_.Set(key, std::move(value));
    }
    return {statements_.Take(), utils::Ok()};
  }

 private:
  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  void SkipBlanks() {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
  }
  void SkipLine() {
    const size_t end = text_.find('\n', pos_);
    pos_ = end == std::string::npos ? text_.size() : end + 1;
  }

  utils::Error SyntaxError(size_t at, const std::string& what) const {
    const auto line = 1 + std::count(text_.begin(), text_.begin() + std::min(at, text_.size()), '\n');
    return utils::Error("line " + std::to_string(line) + ": " + what, utils::ErrorKind::kInvalid);
  }

  utils::Status ReadKey(std::string& key) {
    SkipBlanks();
    constexpr std::string_view kExport = "export";
    if (text_.compare(pos_, kExport.size(), kExport) == 0 && pos_ + kExport.size() < text_.size() &&
        IsBlank(text_[pos_ + kExport.size()])) {
      pos_ += kExport.size();
      SkipBlanks();
    }
    const size_t begin = pos_;
    while (pos_ < text_.size() && text_[pos_] != '=' && text_[pos_] != ':') {
      if (!IsKeyChar(text_[pos_])) {
        return SyntaxError(pos_, "unexpected character in variable name");
      }
      ++pos_;
    }
    if (pos_ >= text_.size()) return SyntaxError(pos_, "variable name without a value");
    key = TrimBlanks(std::string_view(text_).substr(begin, pos_ - begin));
    if (key.empty()) return SyntaxError(pos_, "empty variable name");
    ++pos_;  // the separator
    SkipBlanks();
    return utils::Ok();
  }

  utils::Status ReadValue(std::string& value) {
    if (pos_ < text_.size() && (text_[pos_] == '\'' || text_[pos_] == '"')) {
      return ReadQuoted(value);
    }
    const size_t begin = pos_;
    size_t end = text_.find('\n', pos_);
    if (end == std::string::npos) end = text_.size();
    pos_ = end;
    // The last "#" after a blank starts a comment. The character before "#" may
    // be a blank skipped after the separator, so it is looked up in the text.
    for (size_t i = end; i > begin; --i) {
      if (text_[i - 1] == '#' && IsBlank(text_[i - 2])) {
        end = i - 1;
        break;
      }
    }
    value = Expand(TrimBlanks(std::string_view(text_).substr(begin, end - begin)), statements_);
    return utils::Ok();
  }

  utils::Status ReadQuoted(std::string& value) {
    const size_t open = pos_;
    const char quote = text_[open];
    size_t close = open + 1;
    while (true) {
      close = text_.find(quote, close);
      if (close == std::string::npos) return SyntaxError(open, "unterminated quoted value");
      if (text_[close - 1] != '\\') break;
      ++close;
    }
    const std::string_view inner = std::string_view(text_).substr(open + 1, close - open - 1);
    pos_ = close + 1;
    value = quote == '\'' ? std::string(inner) : Expand(Unescape(inner), statements_);
    return utils::Ok();
  }

  std::string text_;
  size_t pos_ = 0;
  Statements statements_;
};

std::string NormalizeLineBreaks(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    out += content[i];
  }
  return out;
}

}  // namespace

utils::Result<Pairs> ParseDotenv(std::string_view content) { return Parser(NormalizeLineBreaks(content)).Run(); }

utils::Status LoadDotenvFiles(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      return utils::Error("open " + path + ": " + std::strerror(errno));
    }
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad()) return utils::Error("read " + path + ": " + std::strerror(errno));
    auto [pairs, err] = ParseDotenv(content.str());
    if (err) return err->Within(path + " ");
    for (const auto& [key, value] : pairs) {
      // overwrite = 0: a variable that exists, even empty, keeps its value.
      if (::setenv(key.c_str(), value.c_str(), 0) != 0) {
        return utils::Error("setenv " + key + ": " + std::strerror(errno));
      }
    }
  }
  return utils::Ok();
}

}  // namespace database
