/*
 * Looks for systemd's runtime directory during static initialisation, so other files' static
 * initialisers cannot rely on isSystemd.
 */
#include "cmd/tarvex/systemd.hpp"

#include <sys/stat.h>

namespace service {

namespace {
bool BootedWithSystemd() {
  struct stat sb {};
  return ::lstat("/run/systemd/system", &sb) == 0 && S_ISDIR(sb.st_mode);
}
}  // namespace

const bool isSystemd = BootedWithSystemd();

}  // namespace service
