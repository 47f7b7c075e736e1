// Semantic versions as the version texts use them: Semantic Versioning 2.0.0 with a leading "v",
// where "vMAJOR" and "vMAJOR.MINOR" without pre-release or build part also count, as short forms
// of MAJOR.0.0 and MAJOR.MINOR.0.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace version::semver {

bool IsValid(std::string_view v);

// "vMAJOR.MINOR.PATCH" plus "-" and the pre-release part when there is one: short forms filled
// up with ".0", the build part dropped. None when v is not valid.
std::optional<std::string> Canonical(std::string_view v);

}  // namespace version::semver
