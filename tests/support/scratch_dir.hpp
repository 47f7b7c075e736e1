// A fresh directory under the system's temporary directory, removed with its contents when the
// object goes away; for tests that need sockets or files of their own.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace testsupport {

struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "logging-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

}  // namespace testsupport
