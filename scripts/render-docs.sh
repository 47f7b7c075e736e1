#!/usr/bin/env bash
# Renders every Graphviz source in docs/ (docs/NAME.dot) to docs/NAME.svg, which the pages embed,
# and docs/NAME.png for viewers without SVG. Needs Graphviz's dot (Debian package graphviz,
# installed by scripts/install-deps.sh). Run it after changing a .dot file and keep the results.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v dot >/dev/null; then
  echo "render-docs: dot not found; run scripts/install-deps.sh (package graphviz)" >&2
  exit 1
fi

shopt -s nullglob
sources=(docs/*.dot)
if ((${#sources[@]} == 0)); then
  echo "render-docs: no docs/*.dot to render" >&2
  exit 1
fi

for src in "${sources[@]}"; do
  base=${src%.dot}
  dot -Tsvg "$src" -o "$base.svg"
  dot -Tpng -Gdpi=110 "$src" -o "$base.png"
  echo "rendered $src -> $base.svg, $base.png"
done
