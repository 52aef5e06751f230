#include "utils/humanize.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

std::string BigComma(const mpz_class& b) {
  // Grouping the decimal digits gives the same text as dividing by 1000 group
  // by group, in linear time.
  const bool negative = sgn(b) < 0;
  const std::string digits = mpz_class(abs(b)).get_str();
  std::string out;
  out.reserve(digits.size() + digits.size() / 3 + 1);
  if (negative) out += '-';
  size_t lead = digits.size() % 3;
  if (lead == 0) lead = 3;
  out.append(digits, 0, lead);
  for (size_t i = lead; i < digits.size(); i += 3) {
    out += '\'';
    out.append(digits, i, 3);
  }
  return out;
}

std::string DecimalComma(const Amount& d) {
  if (d.IsInteger()) return BigComma(d.IntPartBig());
  const std::string text = d.String();
  PrintLine(text);
  const size_t point = text.find('.');
  const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
  // The integer part of -0.5 is 0; the sign comes from the amount itself.
  std::string out = d.IsNegative() ? "-" : "";
  out += BigComma(mpz_class(abs(d.IntPartBig())));
  out += '.';
  out += fraction;
  return out;
}

Result<std::string> Short(std::string_view n) {
  auto [amount, err] = Amount::FromString(n);
  if (err) return {"", err};
  const std::string grouped = DecimalComma(amount);
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t quote = grouped.find('\'', start);
    pieces.push_back(grouped.substr(start, quote - start));
    if (quote == std::string::npos) break;
    start = quote + 1;
  }
  return {"(" + pieces.front() + " " + NumberName(static_cast<int>(pieces.size()) - 1) + ")", Ok()};
}

}  // namespace utils
