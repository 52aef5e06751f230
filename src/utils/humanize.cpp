#include "utils/humanize.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace utils {

const std::map<int, std::string> NumberNames = {
    {1, "тыс."},     {2, "млн."},       {3, "млрд."},       {4, "трлн."},  {5, "квадрлн."},
    {6, "квинтлн."}, {7, "секстлн."},   {8, "септлн."},     {9, "октлн."}, {10, "нонилн."},
    {11, "децилн."}, {12, "ундецилн."}, {13, "дуодецилн."},
};

namespace {

const std::string& NumberName(int groups) {
  static const std::string kNone;
  const auto it = NumberNames.find(groups);
  return it == NumberNames.end() ? kNone : it->second;
}

// Writes one whole line to standard output, flushed, so that lines written by
// other threads through stdio are not mixed into it.
void PrintLine(const std::string& text) {
  flockfile(stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

}  // namespace

int oom(const mpz_class& n, const mpz_class& b) {
  if (b < 2) return 0;
  mpz_class rest = n;
  int count = 0;
  while (rest >= b) {
    rest /= b;
    ++count;
  }
  return count;
}

namespace {

// The decimal digits of |v|, written into buf.
std::string_view MagnitudeDigits(int64_t v, std::array<char, 24>& buf) {
  const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  const char* end = std::to_chars(buf.data(), buf.data() + buf.size(), magnitude).ptr;
  return std::string_view(buf.data(), static_cast<size_t>(end - buf.data()));
}

// Grouping the decimal digits gives the same text as dividing by 1000 group
// by group, in linear time.
void AppendGrouped(std::string& out, std::string_view digits) {
  out.reserve(out.size() + digits.size() + digits.size() / 3 + 1);
  size_t lead = digits.size() % 3;
  if (lead == 0) lead = 3;
  out.append(digits, 0, lead);
  for (size_t i = lead; i < digits.size(); i += 3) {
    out += '\'';
    out.append(digits, i, 3);
  }
}

// The grouped integer part of d, without its sign.
void AppendGroupedIntPart(std::string& out, const Amount& d) {
  if (const std::optional<int64_t> whole = d.IntPartExact()) {
    std::array<char, 24> buf;
    AppendGrouped(out, MagnitudeDigits(*whole, buf));
    return;
  }
  const std::string digits = mpz_class(abs(d.IntPartBig())).get_str();
  AppendGrouped(out, digits);
}

}  // namespace

std::string BigComma(const mpz_class& b) {
  const std::string digits = mpz_class(abs(b)).get_str();
  std::string out;
  if (sgn(b) < 0) out += '-';
  AppendGrouped(out, digits);
  return out;
}

std::string BigComma(int64_t b) {
  std::array<char, 24> buf;
  std::string out;
  if (b < 0) out += '-';
  AppendGrouped(out, MagnitudeDigits(b, buf));
  return out;
}

std::string DecimalComma(const Amount& d) {
  // The integer part of -0.5 is 0; the sign comes from the amount itself.
  std::string out = d.IsNegative() ? "-" : "";
  if (d.IsInteger()) {
    AppendGroupedIntPart(out, d);
    return out;
  }
  const std::string text = d.String();
  PrintLine(text);
  const size_t point = text.find('.');
  const std::string_view fraction =
      point == std::string::npos ? std::string_view() : std::string_view(text).substr(point + 1);
  AppendGroupedIntPart(out, d);
  out += '.';
  out += fraction;
  return out;
}

Result<std::string> Short(std::string_view n) {
  auto [amount, err] = Amount::FromString(n);
  if (err) return {"", err};
  const std::string grouped = DecimalComma(amount);
  const size_t firstQuote = grouped.find('\'');
  const std::string_view first = std::string_view(grouped).substr(0, firstQuote);
  int groups = 0;
  for (const char c : grouped) groups += c == '\'';
  std::string out;
  const std::string& name = NumberName(groups);
  out.reserve(first.size() + name.size() + 3);
  out += '(';
  out += first;
  out += ' ';
  out += name;
  out += ')';
  return {std::move(out), Ok()};
}

}  // namespace utils
