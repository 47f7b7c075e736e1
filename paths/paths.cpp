/*
 * Resolves paths, tests whether they exist, and creates directories and files. The resolving
 * functions build on one another: RealPath calls ExpandHome and Clean, RealPathExists adds a stat,
 * and RealPathExistsStat adds the details. They rewrite the caller's string in place, so it holds
 * the resolved path afterwards. MakeDirAll and WriteNewFile use their paths as given, without
 * expanding "~". WriteNewFile fills a temporary file first and then links it to a free name, so
 * readers don't see a half-written file under the final name.
 */
#include "paths/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "strfmt/strfmt.hpp"

namespace paths {

namespace {

struct UserHome {
  std::string home;
};

// Looks a user up in the user database; an empty name is the current user, who falls back to
// $HOME when the database has no entry for it.
errors::Result<UserHome> LookupHome(const std::string& name) {
  // sysconf may answer -1 when there is no fixed limit, and its value is a starting size and not a
  // maximum.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  for (;;) {
    int rc = name.empty() ? getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found)
                          : getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry didn't fit. The buffer doubles until it reaches 1 MiB, for example
    // from 1024 bytes in ten steps; after that ERANGE is handled as a failed lookup.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // pw_dir points into buf, so the text is copied into the result before buf goes away.
    if (found != nullptr) return UserHome{pw.pw_dir};
    if (name.empty()) {
      const char* home = std::getenv("HOME");
      // $HOME counts only if $USER is set as well.
      if (home != nullptr && std::getenv("USER") != nullptr) return UserHome{home};
      return errors::Fail(strfmt::Sprintf("user: unknown userid %v", getuid()));
    }
    if (rc != 0) return std::unexpected(errors::FromErrno(rc, "user: lookup username " + name));
    return errors::Fail("user: unknown user " + name);
  }
}

std::string StatMessage(const std::string& path, int err) {
  return errors::FromErrno(err, "stat " + path).message();
}

}  // namespace

// Works on the text alone and asks the file system nothing, so "a/link/.." becomes "a" even if
// link leads elsewhere. "/a/./b//../c" gives "/a/c".
std::string Clean(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the element before it unless that is itself a kept "..": "../../x" stays as
      // it is. At the root there is nothing to remove, so "/.." gives "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // A relative path can cancel out completely, as "a/.." does, and is then the current directory.
  return out.empty() ? "." : out;
}

errors::Status ExpandHome(std::string& path) {
  if (path.empty()) return errors::Fail("empty path");
  if (path[0] != '~') return {};
  std::size_t slash = path.find('/');
  // "~/x" splits into "~" and "/x", and the empty name after the tilde means the current user;
  // "~name/x" looks up name. On a failed lookup path keeps its old text.
  std::string head = path.substr(0, slash);
  std::string rest = slash == std::string::npos ? "" : path.substr(slash);
  auto user = LookupHome(head.substr(1));
  if (!user) return std::unexpected(user.error());
  path = Clean(user->home + rest);
  return {};
}

errors::Status RealPath(std::string& path) {
  if (auto st = ExpandHome(path); !st) return st;
  // Reading path[0] is fine because ExpandHome has already refused an empty path.
  if (path[0] != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return errors::Fail("getwd: " + ec.message(), ec);
    path = cwd.string() + "/" + path;
  }
  path = Clean(path);
  return {};
}

errors::Result<bool> RealPathExists(std::string& path) {
  if (auto st = RealPath(path); !st) return std::unexpected(st.error());
  struct stat sb {};
  if (::stat(path.c_str(), &sb) == 0) return true;
  // errno is saved at once, since building the message could change it.
  int err = errno;
  // ENOENT alone means "does not exist"; a directory that may not be searched, for instance, is an
  // error. stat follows symbolic links, so a dangling link counts as missing.
  if (err == ENOENT) return false;
  return std::unexpected(errors::Error(StatMessage(path, err), {err, std::generic_category()}));
}

ExistsStat RealPathExistsStat(std::string& path) {
  auto exists = RealPathExists(path);
  if (!exists) return ExistsStat{false, std::nullopt, exists.error()};
  // From here on exactly one of status and error gets filled in. A path that is merely missing
  // gives exists false along with an ENOENT error, so a set error does not by itself mean the
  // check failed.
  ExistsStat out{*exists, std::nullopt, std::nullopt};
  struct stat sb {};
  if (::stat(path.c_str(), &sb) == 0) {
    out.status = sb;
  } else {
    int err = errno;
    out.error = errors::Error(StatMessage(path, err), {err, std::generic_category()});
  }
  return out;
}

errors::Status MakeDirIfNotExist(const std::string& path) {
  std::string resolved = path;
  // A path that cannot be resolved (an unknown "~user") is never created under its literal name.
  if (auto rp = RealPath(resolved); !rp) return rp;
  auto st = RealPathExistsStat(resolved);
  if (st.error) {
    // exists with an error means the second stat failed after the first had succeeded. With exists
    // false, whatever the reason, creation is tried and its own error is reported.
    if (st.exists) return std::unexpected(*st.error);
    std::error_code ec;
    std::filesystem::create_directories(resolved, ec);
    if (ec) return errors::Fail("mkdir " + resolved + ": " + ec.message(), ec);
    return {};
  }
  if (S_ISDIR(st.status->st_mode)) return {};
  return errors::Fail(strfmt::Sprintf("path %v exists but is not a directory", resolved));
}

errors::Status MakeDirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return errors::Fail("empty path");
  struct stat sb {};
  if (::stat(path.c_str(), &sb) == 0) {
    if (S_ISDIR(sb.st_mode)) return {};
    return errors::Fail("mkdir " + path + ": not a directory", {ENOTDIR, std::generic_category()});
  }
  // Parents first, then this one; a directory made meanwhile by someone else is fine.
  std::string cleaned = Clean(path);
  // The recursion ends at an existing directory, at a slash in position 0 or at a name without a
  // slash: "/a/b/c" asks for "/a/b", which asks for "/a". The mode applies to every directory made
  // on the way, less the umask.
  if (auto slash = cleaned.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto st = MakeDirAll(cleaned.substr(0, slash), mode); !st) return st;
  }
  if (::mkdir(cleaned.c_str(), mode) != 0) {
    int err = errno;
    // EEXIST can also come from a plain file, hence the second stat.
    if (err == EEXIST && ::stat(cleaned.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return {};
    return std::unexpected(errors::FromErrno(err, "mkdir " + cleaned));
  }
  return {};
}

errors::Result<std::string> WriteNewFile(const std::string& dir, std::string_view data, mode_t mode,
                                         const std::function<std::string(std::size_t)>& names,
                                         std::size_t attempts) {
  // Also keeps attempts - 1 in the last message from wrapping round.
  if (attempts == 0) return errors::Fail("no name to write " + dir + " under");
  const std::string first = dir + "/" + names(0);
  std::string tmp = dir + "/." + names(0) + ".tmp.XXXXXX";
  // mkostemp replaces the X's inside tmp, so tmp holds the real name from here on. The file must
  // be in dir, as link cannot cross file systems.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errors::FromErrno(errno, "open " + first));
  auto fail = [&](const char* what) {
    // The error is built before the clean-up calls, which may overwrite errno.
    errors::Error e = errors::FromErrno(errno, std::string(what) + " " + first);
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  };
  // mkostemp creates the file with mode 0600; fchmod sets the wanted mode without the umask taking
  // part.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    // write may take fewer bytes than asked, so the loop continues from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before any final name points to it.
  if (::fsync(fd) != 0) return fail("sync");
  // The fail helper is not used here because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    errors::Error e = errors::FromErrno(errno, "close " + first);
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  // link() never replaces: a name taken meanwhile, by anyone, fails with EEXIST.
  for (std::size_t i = 0; i < attempts; ++i) {
    // With attempts 3 the names 0, 1 and 2 are tried in turn, all for the same finished temporary
    // file. On success its temporary name is removed and the new one remains.
    std::string path = i == 0 ? first : dir + "/" + names(i);
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return path;
    }
    if (errno != EEXIST) {
      errors::Error e = errors::FromErrno(errno, "link " + path);
      ::unlink(tmp.c_str());
      return std::unexpected(e);
    }
  }
  ::unlink(tmp.c_str());
  // The error carries EEXIST, so a caller can tell that all names were taken from other failures.
  return errors::Fail(
      strfmt::Sprintf("link %v: it and the %v names after it are taken", first, attempts - 1),
      {EEXIST, std::generic_category()});
}

}  // namespace paths
