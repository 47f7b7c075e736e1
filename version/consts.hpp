// The texts stamped into the program when it is built. The build writes a source file that
// defines Stamped() with this build's values (see cmake/Stamp.cmake); every value a build does not
// stamp keeps its default here.
#pragma once

#include <string>

namespace version {

struct Stamps {
  std::string repoUri = "(unknown)";
  std::string sourceControl;
  std::string version;  // the most recent tag, such as v1.2.5; empty for an untagged build
  std::string commitHash;
  std::string commitShort;
  std::string numCommitsAfterTag;
  std::string isDirty;
  std::string buildTime;  // decimal Unix seconds
  std::string buildUser;
  std::string buildSudoUser;
  std::string buildHost;
};

// The values stamped into this build.
Stamps Stamped();

}  // namespace version
