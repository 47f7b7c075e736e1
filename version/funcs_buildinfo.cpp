/*
 * Formats build information as multi-line text. Detail() puts the short form, source control state
 * and version first and appends Meta(), which also works alone for the user, time, host and
 * toolchain lines. Both only read the object's fields.
 */
#include <string>

#include "version/buildinfo.hpp"

namespace version {

namespace {

#if defined(__clang__)
constexpr std::string_view kToolchainName = "Clang";
#else
constexpr std::string_view kToolchainName = "GCC";
#endif

}  // namespace

std::string BuildInfo::Detail() const {
  std::string out = strfmt::Sprintf("%v\n\n", short_);
  out += strfmt::Sprintf("====\nSource Control: %v\nRepo URI: %v\n", SourceControl, RepoURI);
  if (TagVersion.empty()) {
    out += strfmt::Sprintf("Version: (Unversioned)\nCommit Hash: %v\n", CommitHash);
  } else if (PostTagCommits > 0) {
    // Commits after the tag make it just a base: v1.2.0 with 3 commits gives "Version Base:
    // v1.2.0" plus the hash, with 0 commits "Version: v1.2.0" and no hash.
    out += strfmt::Sprintf("Version Base: %v\nCommit Hash: %v\n", TagVersion, CommitHash);
  } else {
    out += strfmt::Sprintf("Version: %v\n", TagVersion);
  }
  out += strfmt::Sprintf("# of Commits Since %v: %v\n", TagVersion.empty() ? CommitId : TagVersion,
                         PostTagCommits);
  out += "Uncommitted/Unstaged Changes: ";
  out += Dirty ? "yes (dirty/monkeypatched build)\n" : "no (clean build)\n";
  if (!TagVersion.empty()) {
    out += strfmt::Sprintf("====\nMajor: %v\nMinor: %v\nPatch: %v\n", Major, Minor, Patch);
  }
  out += "====\n";
  out += Meta();
  return out;
}

std::string BuildInfo::Meta() const {
  std::string out;
  // Two user lines appear only when the names differ; an empty RealBuildUser falls back to the
  // single line.
  if (!RealBuildUser.empty() && RealBuildUser != BuildUser) {
    out += strfmt::Sprintf("Real Build User: %v\nSudo Build User: %v\n", RealBuildUser, BuildUser);
  } else {
    out += strfmt::Sprintf("Build User: %v\n", BuildUser);
  }
  out += strfmt::Sprintf("Build Time: %v\nBuild Host: %v\n", BuildTime, BuildHost);
  out += strfmt::Sprintf("%v Version: %v\n", kToolchainName, ToolchainVersion);
  return out;
}

}  // namespace version
