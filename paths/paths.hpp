// Path resolution with "~" expansion, existence tests and directory creation. The operations
// take the path by reference and replace it with its resolved form.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace paths {

// Expands a leading "~" or "~user" to that user's home directory.
errors::Status ExpandHome(std::string& path);

// ExpandHome, then the absolute, lexically cleaned form (relative to the working directory).
errors::Status RealPath(std::string& path);

// RealPath, then whether the resolved path exists (symbolic links followed). A path that does
// not exist is no error.
errors::Result<bool> RealPathExists(std::string& path);

struct ExistsStat {
  bool exists = false;
  std::optional<struct stat> status;  // set when the second status read succeeded
  std::optional<errors::Error> error;
};

// RealPathExists, then the status of the resolved path; a missing path yields not-existing
// together with the "does not exist" error of that second read.
ExistsStat RealPathExistsStat(std::string& path);

// Creates the directory and its missing parents (mode 0777 less the umask) unless it exists.
errors::Status MakeDirIfNotExist(const std::string& path);

// Creates the directory and every missing parent with the given mode (less the umask);
// directories that exist are left as they are.
errors::Status MakeDirAll(const std::string& path, mode_t mode);

// Writes `data` as a new file in `dir` under the first of names(0), names(1), ...
// names(attempts - 1) that is free, and returns its path. Readers only ever see the whole
// content: the data goes to a temporary file in `dir` (a name that begins with "."), is flushed
// to disk and is then linked under the name, which fails rather than replace a file that exists,
// also one that another writer links at the same moment. The file gets `mode`.
errors::Result<std::string> WriteNewFile(const std::string& dir, std::string_view data, mode_t mode,
                                         const std::function<std::string(std::size_t)>& names,
                                         std::size_t attempts);

// Lexical cleaning: repeated separators, "." and ".." removed, no trailing "/".
std::string Clean(const std::string& path);

}  // namespace paths
