#include "utils/secrets.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "utils/url_password.h"

namespace utils {
namespace {

constexpr std::string_view kMask = "***";

struct Secrets {
  std::shared_mutex mu;
  std::vector<std::string> forms;  // guarded by mu; longest first
  std::atomic<bool> any{false};    // forms is not empty: lets every line skip the lock
};

Secrets& TheSecrets() {
  static Secrets* secrets = new Secrets;  // read by logging threads until the process ends
  return *secrets;
}

void ReplaceAll(std::string& text, const std::string& what) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + kMask.size())) {
    text.replace(at, what.size(), kMask);
  }
}

// The end of text that is the beginning of form (at least kMinSecretTail
// bytes, less than all of it) becomes the mask.
bool MaskCutTail(std::string& text, const std::string& form) {
  const size_t longest = std::min(form.size() - 1, text.size());
  if (longest < kMinSecretTail) return false;
  for (size_t at = text.size() - longest; at <= text.size() - kMinSecretTail; ++at) {
    if (text[at] != form[0]) continue;
    const size_t n = text.size() - at;
    if (text.compare(at, n, form, 0, n) == 0) {
      text.replace(at, n, kMask);
      return true;
    }
  }
  return false;
}

}  // namespace

void RegisterSecret(std::string_view value) {
  if (value.size() < kMinSecretLength) return;
  const std::string decoded = PercentDecoded(value);
  Secrets& secrets = TheSecrets();
  std::unique_lock lock(secrets.mu);
  for (std::string form : {std::string(value), PercentEncoded(value), PercentEncoded(value, true), decoded,
                           PercentEncoded(decoded), PercentEncoded(decoded, true)}) {
    if (form.size() < kMinSecretLength) continue;
    if (std::find(secrets.forms.begin(), secrets.forms.end(), form) != secrets.forms.end()) continue;
    secrets.forms.push_back(std::move(form));
  }
  std::stable_sort(secrets.forms.begin(), secrets.forms.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  secrets.any.store(!secrets.forms.empty(), std::memory_order_release);
}

std::string RedactSecrets(std::string text) {
  Secrets& secrets = TheSecrets();
  if (!secrets.any.load(std::memory_order_acquire)) return text;
  std::shared_lock lock(secrets.mu);
  for (const std::string& form : secrets.forms) ReplaceAll(text, form);
  for (const std::string& form : secrets.forms) {
    if (MaskCutTail(text, form)) break;
  }
  return text;
}

void ClearSecretsForTesting() {
  Secrets& secrets = TheSecrets();
  std::unique_lock lock(secrets.mu);
  secrets.forms.clear();
  secrets.any.store(false, std::memory_order_release);
}

}  // namespace utils
