// How the service words the revocation check's refusals. A revoked certificate is worth a line
// for every connection that shows it; a CA whose CRL has expired or is missing refuses all of its
// clients at once, so that line is written at most once a minute per CA, with the number of
// connections refused since the last one, and each refusal in between is logged at Debug only.
// The listener paces its failed accepts the same way (at most a line a second).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace service {

class RefusalPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{60};

  explicit RefusalPacer(Clock::duration interval = kInterval) : interval_(interval) {}

  // Counts one refusal under `key`. When a line is due (the first refusal, or the interval after
  // the last line), returns the refusals counted since the last line, this one included.
  std::optional<std::uint64_t> Due(const std::string& key, Clock::time_point now);

 private:
  struct Entry {
    Clock::time_point lastLine;
    std::uint64_t pending = 0;
  };
  const Clock::duration interval_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace service
