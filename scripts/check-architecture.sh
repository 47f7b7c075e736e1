#!/usr/bin/env bash
# Keeps docs/architecture.md true to the tree. Fails, saying why, when
#   - a folder the page names does not exist (a name in backticks ending with "/", e.g. `tls/`),
#   - a file the page names by its path does not exist (e.g. `cmd/tarvex/handler.cpp`), or
#   - a library folder is not named on the page: every top-level folder whose CMakeLists.txt
#     calls tarvex_library, every program folder cmd/NAME/ and agent/, or
#   - a top-level library folder (such as sync/, the service's NetBox side) includes a header of
#     a program folder cmd/NAME/: the programs sit on top of the libraries, never below them.
# Names with placeholders or wildcards (`tls/decode_<encoding>.cpp`, `logging_*_test.cpp`) and
# absolute paths are not checked. Registered as the ctest test ArchitectureMap.NamesEveryFolder.
#   scripts/check-architecture.sh [PAGE]    PAGE defaults to $ARCHITECTURE_PAGE, then to
#                                           docs/architecture.md; it is read, never changed.
set -euo pipefail

page=${1:-${ARCHITECTURE_PAGE:-}}
if [[ -n "$page" ]]; then
  if [[ ! -f "$page" ]]; then
    echo "architecture map: page '$page' not found" >&2
    exit 1
  fi
  page=$(realpath -- "$page")
fi
cd "$(dirname "$0")/.."
page=${page:-docs/architecture.md}
if [[ ! -f "$page" ]]; then
  echo "architecture map: page '$page' not found" >&2
  exit 1
fi

# Every name written in single backticks, outside fenced code blocks.
# shellcheck disable=SC2016 # the backticks are Markdown's, not the shell's
mapfile -t names < <(awk '/^[[:space:]]*```/ { fenced = !fenced; next } !fenced' "$page" |
  grep -o '`[^`]*`' | tr -d '`' | sort -u || true)

segment='[A-Za-z0-9_.-]+'
folders=()
files=()
for name in "${names[@]}"; do
  if [[ "$name" =~ ^${segment}(/${segment})*/$ ]]; then
    folders+=("$name")
  elif [[ "$name" =~ ^${segment}(/${segment})+\.[A-Za-z]+$ ]]; then
    files+=("$name")
  fi
done

problems=()
if ((${#folders[@]} == 0)); then
  problems+=("$page names no folders at all (expected names like \`tls/\`)")
fi
for folder in "${folders[@]}"; do
  [[ -d "$folder" ]] || problems+=("$page names folder \`$folder\`, which does not exist")
done
for file in "${files[@]}"; do
  [[ -e "$file" ]] || problems+=("$page names file \`$file\`, which does not exist")
done

# The library folders, from the build description.
libraries=()
for cmakelists in */CMakeLists.txt; do
  if grep -Eq '^[[:space:]]*tarvex_library[[:space:]]*\(' "$cmakelists"; then
    libraries+=("${cmakelists%CMakeLists.txt}")
  fi
done
for cmakelists in cmd/*/CMakeLists.txt; do
  [[ -e "$cmakelists" ]] && libraries+=("${cmakelists%CMakeLists.txt}")
done
[[ -d agent ]] && libraries+=("agent/")
mapfile -t libraries < <(printf '%s\n' "${libraries[@]}" | sort -u)

for library in "${libraries[@]}"; do
  named=false
  for folder in "${folders[@]}"; do
    if [[ "$folder" == "$library" ]]; then
      named=true
      break
    fi
  done
  $named || problems+=("library folder \`$library\` is not named in $page; give it a line there")
done

# No library folder reaches up into a program.
for library in "${libraries[@]}"; do
  [[ "$library" == cmd/* ]] && continue
  while IFS= read -r hit; do
    problems+=("library folder \`$library\` includes a program's header: $hit")
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"cmd/' "$library" || true)
done

if ((${#problems[@]} > 0)); then
  for p in "${problems[@]}"; do echo "architecture map: $p" >&2; done
  echo "architecture map: ${#problems[@]} problem(s); update $page (and docs/architecture.dot)" >&2
  exit 1
fi
echo "architecture map: ${#folders[@]} folders named, all present; ${#libraries[@]} library folders, all named"
