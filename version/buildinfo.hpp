// Build information: the facts stamped into the program when it is built, and the version texts
// made from them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/error.hpp"
#include "strfmt/strfmt.hpp"
#include "version/consts.hpp"

namespace version {

class BuildInfo;

// The build information of this program, from the values stamped into it. The error is set only
// when the short text is no valid semantic version and a stamped number failed to parse.
std::pair<BuildInfo, std::optional<errors::Error>> Version();

// Version() for any stamped texts and toolchain version; Version() is
// FromStamps(Stamped(), ToolchainVersion()).
std::pair<BuildInfo, std::optional<errors::Error>> FromStamps(const Stamps& stamps,
                                                              std::string_view toolchain_version);

// The version string of the compiler that built this program.
std::string_view ToolchainVersion();

class BuildInfo {
 public:
  std::string RepoURI;
  std::string ToolchainVersion;
  std::string TagVersion;
  std::uint64_t PostTagCommits = 0;
  std::string CommitHash;
  std::string CommitId;  // the abbreviated hash
  std::string BuildUser;
  std::string RealBuildUser;  // who started the build through sudo
  strfmt::UtcTime BuildTime;
  std::string BuildHost;
  bool Dirty = false;
  std::string SourceControl;
  std::uint64_t Major = 0;
  std::uint64_t Minor = 0;
  std::uint64_t Patch = 0;
  std::string Pre;    // pre-release part of the short text, without its "-"
  std::string Build;  // build part of the short text, without its "+"

  // One line, such as "v1.2.5-abc1234+3.dirty".
  std::string Short() const { return short_; }
  // The short text, the source-control facts, the version numbers and Meta().
  std::string Detail() const;
  // Who built the program, when, where, and with which toolchain.
  std::string Meta() const;

  // The stamped texts under the keys repoUri, sourceControl, tag, hash, shortHash,
  // postTagCommits, dirty, time, user, sudoUser and host.
  const std::map<std::string, std::string>& Raw() const { return raw; }

 private:
  friend std::pair<BuildInfo, std::optional<errors::Error>> FromStamps(const Stamps&,
                                                                       std::string_view);

  std::map<std::string, std::string> raw;
  std::string short_;  // "short" is taken by the language
};

}  // namespace version
