#!/usr/bin/env bash
# scripts/check-layers against planted includes. Each case is one source file written into a copy of src/ and
# read by the compiler, which writes its dependency file the way a Makefiles build does (-MD beside the object);
# the script must refuse every upward case and pass the others. The build folder given is the clean tree.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd -P)
build=${1:?usage: test_check_layers.sh <build folder>}
cxx=${CXX:-c++}
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
t=$(cd "$t" && pwd -P)
mkdir -p "$t/scripts"
cp -r "$repo/src" "$t/src"
cp "$repo/scripts/check-layers" "$t/scripts/"
failed=0

if ! "$repo/scripts/check-layers" "$build" >"$t/clean.txt" 2>&1; then
  echo "FAIL: the clean tree is refused:"; cat "$t/clean.txt"; failed=1
fi

# Writes a planted file (from the copy's top) with one include and compiles it into the copy's build folder as
# CMake's Makefiles compile with ccache: from the folder's build folder, with relative paths, the dependency file
# in CMakeFiles/. -MG: the libraries' headers need not be found; ours are found as in the build.
compile_planted() {
  local file=$1 dir up name
  shift
  printf '%s\n' "$@" >"$t/$file"
  dir=$(dirname "$file")
  name=$(basename "$file" .cpp)
  up=$(sed -E 's#[^/]+#..#g' <<<"build/$dir")
  mkdir -p "$t/build/$dir/CMakeFiles/$name.dir"
  (cd "$t/build/$dir" && "$cxx" -std=c++20 -MM -MG -MT "$dir/CMakeFiles/$name.dir/$name.cpp.o" \
    -MF "CMakeFiles/$name.dir/$name.cpp.o.d" -I"$up/src" "$up/$file")
}
judge() {  # expect, what was planted
  local expect=$1 got=pass
  shift
  "$t/scripts/check-layers" "$t/build" >"$t/out.txt" 2>&1 || got=refuse
  if [ "$got" != "$expect" ]; then
    echo "FAIL: $*: expected $expect, got $got:"; cat "$t/out.txt"; failed=1
  else
    echo "ok: $expect $*: $(head -n 1 "$t/out.txt")"
  fi
}
# expect (pass|refuse), the planted file, then its lines.
plant() {
  local expect=$1 file=$2
  shift 2
  rm -rf "$t/build" && mkdir -p "$t/build"
  compile_planted "$file" "$@"
  judge "$expect" "$file" "$@"
  rm -f "$t/$file"
}
# expect, then two planted files of two client folders, each with one include of the other's.
plant_pair() {
  local expect=$1
  rm -rf "$t/build" && mkdir -p "$t/build"
  compile_planted "$2" "$3"
  compile_planted "$4" "$5"
  judge "$expect" "$2 $3 and $4 $5"
  rm -f "$t/$2" "$t/$4"
}

plant refuse src/common/planted.cpp '#include <geometry/shape.hpp>'
plant refuse src/geometry/planted.cpp '#include "../jobs/job_text.hpp"'
plant refuse src/jobs/planted.cpp '#include "jobs/../client/queue/queue_state.hpp"'
plant refuse src/geometry/export_main.cpp '#include "client/queue/queue_state.hpp"' 'int main() {}'
plant refuse src/client/filestate/planted.cpp '#include "../../client/queue/queue_state.hpp"'
plant refuse src/viewer/planted.cpp '#include "client/queue/queue_state.hpp"'
plant refuse src/planted.cpp '#include "common/text.hpp"'
# The shell includes the client's folders; none of them, nor the window they share, includes it.
plant refuse src/client/queue/planted.cpp '#include "client/shell/main_window.hpp"'
plant refuse src/client/zudidoda/planted.cpp '#include "../shell/default_hooks.hpp"'
plant refuse src/client/window/planted.cpp '#include "client/queue/queue_state.hpp"'
plant refuse src/client/window/planted.cpp '#include "client/shell/toolbar_layout.hpp"'
# Two subsystem folders include each other: refused, however the include is spelt, save the pair named.
plant_pair refuse src/client/queue/planted_a.cpp '#include "client/brush/brush_tool.hpp"' \
  src/client/brush/planted_b.cpp '#include "../queue/queue_state.hpp"'
plant_pair pass src/client/zudidoda/planted_a.cpp '#include "client/trueshape/true_shape.hpp"' \
  src/client/trueshape/planted_b.cpp '#include "client/zudidoda/job_submission.hpp"'
plant_pair pass src/client/brush/planted_a.cpp '#include "client/queue/queue_state.hpp"' \
  src/client/preview/planted_b.cpp '#include "client/queue/queue_rows.hpp"'
# What the table allows still passes.
plant pass src/jobs/planted.cpp '#include <geometry/shape.hpp>' '#include "../tk/app.hpp"'
plant pass src/client/filestate/planted.cpp '#include "../../common/text.hpp"' '#include "geometry/shape.hpp"'
plant pass src/client/queue/planted.cpp '#include "client/filestate/file_view_state.hpp"' '#include "jobs/job_text.hpp"'
plant pass src/client/brush/planted.cpp '#include "client/window/client_ui.hpp"' '#include "client/queue/queue_state.hpp"'
plant pass src/client/shell/planted.cpp '#include "client/brush/brush_tool.hpp"' '#include "client/window/client_ui.hpp"'
# An empty build folder is no pass.
rm -rf "$t/build" && mkdir -p "$t/build"
if "$t/scripts/check-layers" "$t/build" >"$t/out.txt" 2>&1; then
  echo "FAIL: a build folder without dependency files passes"; failed=1
fi
[ "$failed" = 0 ] && echo "check-layers: every planted case as expected"
exit "$failed"
