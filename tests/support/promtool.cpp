/*
 * Hands the exposition to the installed promtool through a temporary file and a shell redirection,
 * then returns its exit status with everything it printed.
 */
#include "support/promtool.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace testsupport {

std::optional<PromtoolVerdict> PromtoolCheckMetrics(const std::string& exposition) {
  constexpr const char* kPromtool = "/usr/bin/promtool";
  if (!std::filesystem::exists(kPromtool)) return std::nullopt;
  static std::atomic<unsigned> serial{0};
  const auto file = std::filesystem::temp_directory_path() /
                    ("promtool-input." + std::to_string(::getpid()) + "." +
                     std::to_string(serial.fetch_add(1)) + ".prom");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // shell opens it.
  std::ofstream(file, std::ios::binary) << exposition;
  const std::string cmd = std::string(kPromtool) + " check metrics < '" + file.string() + "' 2>&1";
  PromtoolVerdict verdict;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) verdict.output += buf;
    const int raw = pclose(p);
    // A shell ended by a signal gives -1, the same value a failed popen leaves.
    verdict.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  std::filesystem::remove(file);
  return verdict;
}

}  // namespace testsupport
