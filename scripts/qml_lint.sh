#!/usr/bin/env bash
# Runs qmllint over every QML file of the project against the build's QML modules (their qmldir
# files and type descriptions under BUILD/qml, and the resource files that say which source file
# is which module file), and fails on any warning. Run after the build.
# Usage: scripts/qml_lint.sh [BUILD]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

# qmllint reads the type descriptions of QtQml itself, which Debian ships in packages of their own.
bash scripts/setup.sh qml6-module-qtqml qml6-module-qtqml-models >/dev/null
qmllint="$(qtpaths6 --query QT_HOST_BINS)/qmllint"

if [ ! -f "$build/qml/Varrowmede/qmldir" ]; then
  echo "qml_lint: no QML modules in $build/qml: build first" >&2
  exit 1
fi

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard '*.qml')
else
  mapfile -t files < <(find src tests tools bench -name '*.qml' 2>/dev/null | sort)
fi
mapfile -t resources < <(find "$build" -path '*/.rcc/*.qrc' | sort)
resource_args=()
for qrc in "${resources[@]}"; do resource_args+=(--resource "$qrc"); done

echo "qml_lint: ${#files[@]} QML files"
output=$("$qmllint" -I "$build/qml" "${resource_args[@]}" "${files[@]}" 2>&1) && status=0 || status=$?
warnings=$(grep -c '^Warning' <<<"$output" || true)
if [ "$status" -ne 0 ] || [ "$warnings" -ne 0 ]; then
  printf '%s\n' "$output"
  echo "qml_lint: $warnings warnings (qmllint status $status)" >&2
  exit 1
fi
echo "qml_lint: no warnings"
