// Path resolution with "~" expansion, existence tests and directory creation. The operations
// take the path by reference and replace it with its resolved form.
#pragma once

#include <sys/stat.h>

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

// Replaces the file at `path` with `data` so that readers only ever see the old or the new
// content: the data goes to a temporary file in the same directory, is flushed to disk and is
// renamed over the target. A new file gets `mode`; a replaced one keeps its mode.
errors::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Lexical cleaning: repeated separators, "." and ".." removed, no trailing "/".
std::string Clean(const std::string& path);

}  // namespace paths
