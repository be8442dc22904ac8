#!/usr/bin/env bash
# scripts/check-layers against planted includes and calls. Each case is source written into a copy of src/ and
# read by the compiler, which writes its dependency file the way a Makefiles build does (-MD beside the object);
# the script must refuse every upward case and pass the others. The build folder given is the clean tree: it
# passes, and every header of src/ and service/ has an object of its own there.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd -P)
build=${1:?usage: test_check_layers.sh <build folder>}
cxx=${CXX:-c++}
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
t=$(cd "$t" && pwd -P)
mkdir -p "$t/scripts"
cp -r "$repo/src" "$t/src"
cp "$repo/scripts/check-layers" "$repo/scripts/build-deps" "$t/scripts/"
failed=0

if ! "$repo/scripts/check-layers" "$build" >"$t/clean.txt" 2>&1; then
  echo "FAIL: the clean tree is refused:"; cat "$t/clean.txt"; failed=1
fi
missing=0
while IFS= read -r header; do
  if ! compgen -G "$build/CMakeFiles/*_headers.dir/header_check/$header.cpp.o" >/dev/null; then
    echo "FAIL: $header was compiled alone by no object of the build"; missing=1
  fi
done < <(cd "$repo" && find src service \( -name '*.hpp' -o -name '*.h' \) | sort)
[ "$missing" = 0 ] && echo "ok: every header of src/ and service/ compiled alone" || failed=1

# Writes a planted file (from the copy's top) with one include and compiles it into the copy's build folder as
# CMake's Makefiles compile with ccache: from the folder's build folder, with relative paths, the dependency file
# in CMakeFiles/. -MG: the libraries' headers need not be found; ours are found as in the build.
compile_planted() {
  local file=$1 dir up name
  shift
  mkdir -p "$(dirname "$t/$file")"
  printf '%s\n' "$@" >"$t/$file"
  dir=$(dirname "$file")
  name=$(basename "$file" .cpp)
  up=$(sed -E 's#[^/]+#..#g' <<<"build/$dir")
  mkdir -p "$t/build/$dir/CMakeFiles/$name.dir"
  (cd "$t/build/$dir" && "$cxx" -std=c++20 -MM -MG -MT "$dir/CMakeFiles/$name.dir/$name.cpp.o" \
    -MF "CMakeFiles/$name.dir/$name.cpp.o.d" -I"$up/src" "$up/$file")
}
judge() {  # expect, what was planted
  local expect=$1 got=pass status=0
  shift
  "$t/scripts/check-layers" "$t/build" >"$t/out.txt" 2>&1 || status=$?
  # 1 is a refusal; 2, a build folder the check could not read, is neither answer.
  case $status in 0) ;; 1) got=refuse ;; *) got="error $status" ;; esac
  if [ "$got" != "$expect" ]; then
    echo "FAIL: $*: expected $expect, got $got:"; cat "$t/out.txt"; failed=1
  else
    echo "ok: $expect $*: $(head -n 1 "$t/out.txt")"
  fi
}
# An object of a planted source with its dependency file, as CMake's Makefiles build writes both (-MD), for the
# call cases: nm reads the object. Position-independent, so that the objects of a case can be linked together.
compile_object() {
  local file=$1 dir up name
  shift
  mkdir -p "$(dirname "$t/$file")"
  printf '%s\n' "$@" >"$t/$file"
  dir=$(dirname "$file")
  name=$(basename "$file" .cpp)
  up=$(sed -E 's#[^/]+#..#g' <<<"build/$dir")
  mkdir -p "$t/build/$dir/CMakeFiles/$name.dir"
  (cd "$t/build/$dir" && "$cxx" -std=c++20 -fPIC -c -MD -MT "CMakeFiles/$name.dir/$name.cpp.o" \
    -MF "CMakeFiles/$name.dir/$name.cpp.o.d" -I"$up/src" -o "CMakeFiles/$name.dir/$name.cpp.o" "$up/$file")
}
# expect, then pairs of a planted source and its lines (one line each), compiled to objects and linked together
# into one shared object first: the call links, as it does within the client's one library.
plant_calls() {
  local expect=$1 files=() what=""
  shift
  rm -rf "$t/build" && mkdir -p "$t/build"
  while [ $# -gt 0 ]; do
    compile_object "$1" "$2"
    files+=("$1"); what="$what $1 $2;"
    shift 2
  done
  if ! "$cxx" -shared -o "$t/build/planted.so" $(find "$t/build" -name '*.o'); then
    echo "FAIL: the planted objects of$what do not link"; failed=1
  fi
  judge "$expect" "$what"
  for f in "${files[@]}"; do rm -f "$t/$f"; done
}
# expect, a header of the copy and one include planted at its top; the header's own unit is compiled as the
# build's header check compiles it (a generated file that includes only the header), then the header is put back.
plant_header() {
  local expect=$1 header=$2 line=$3 unit
  rm -rf "$t/build" && mkdir -p "$t/build/header_check/$(dirname "$header")" "$t/build/CMakeFiles/x_headers.dir"
  cp "$t/$header" "$t/header.orig"
  { printf '%s\n' "$line"; cat "$t/header.orig"; } >"$t/$header"
  unit="header_check/$header.cpp"
  printf '#include "%s"\n' "$t/$header" >"$t/build/$unit"
  mkdir -p "$(dirname "$t/build/CMakeFiles/x_headers.dir/$unit")"
  (cd "$t/build" && "$cxx" -std=c++20 -MM -MG -MT "CMakeFiles/x_headers.dir/$unit.o" \
    -MF "CMakeFiles/x_headers.dir/$unit.o.d" -I../src "$unit")
  judge "$expect" "$header with $line"
  cp "$t/header.orig" "$t/$header"
}
# expect, then pairs of a planted file and its one line, all in one build folder.
plant_set() {
  local expect=$1 files=() what=""
  shift
  rm -rf "$t/build" && mkdir -p "$t/build"
  while [ $# -gt 0 ]; do
    compile_planted "$1" "$2"
    files+=("$1"); what="$what $1 $2;"
    shift 2
  done
  judge "$expect" "$what"
  for f in "${files[@]}"; do rm -f "$t/$f"; done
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
# The client's order: one folder reading one after it is refused, and so is a loop through three folders.
plant refuse src/client/queue/planted.cpp '#include "client/brush/brush_tool.hpp"'
plant refuse src/client/account/planted.cpp '#include "../zudidoda/job_submission.hpp"'
plant_set refuse src/client/convert/planted_a.cpp '#include "client/preview/source_view.hpp"' \
  src/client/preview/planted_b.cpp '#include "client/brush/brush_tool.hpp"' \
  src/client/brush/planted_c.cpp '#include "client/convert/working_raster.hpp"'
plant_set pass src/client/preview/planted_a.cpp '#include "client/convert/working_raster.hpp"' \
  src/client/brush/planted_b.cpp '#include "client/preview/source_view.hpp"' \
  src/client/multiply/planted_c.cpp '#include "client/laser/laser_hand_off.hpp"'
# A client folder that has no place in the order is refused until it is given one.
plant refuse src/client/planted/planted.cpp '#include "client/queue/queue_state.hpp"'
# Each header is judged by its own folder, though no source of that folder includes it.
plant_header refuse src/client/window/client_ui.hpp '#include "client/queue/queue_state.hpp"'
plant_header refuse src/client/window/client_hooks.hpp '#include "client/shell/main_window.hpp"'
plant_header refuse src/common/reduction.hpp '#include "geometry/shape.hpp"'
plant_header pass src/client/window/client_ui.hpp '#include "client/filestate/file_view_state.hpp"'
plant_header pass src/common/reduction.hpp '#include "common/text.hpp"'
# Calls: the client's folders share one library, so a call upward links; nm's undefined symbols show it.
plant_calls refuse src/client/queue/planted_def.cpp 'namespace movra::client { int planted_rows() { return 3; } }' \
  src/client/window/planted_call.cpp 'namespace movra::client { int planted_rows(); int planted_window() { return planted_rows(); } }'
plant_calls refuse src/client/brush/planted_def.cpp 'namespace movra::client { int planted_rows() { return 3; } }' \
  src/client/queue/planted_call.cpp 'namespace movra::client { int planted_rows(); int planted_queue() { return planted_rows(); } }'
plant_calls pass src/client/queue/planted_def.cpp 'namespace movra::client { int planted_rows() { return 3; } }' \
  src/client/brush/planted_call.cpp 'namespace movra::client { int planted_rows(); int planted_brush() { return planted_rows(); } }'
plant_calls pass src/client/window/planted_def.cpp 'namespace movra::client { int planted_rows() { return 3; } }' \
  src/client/queue/planted_call.cpp 'namespace movra::client { int planted_rows(); int planted_queue() { return planted_rows(); } }'
# Product code reads nothing of tests/ or bench/.
mkdir -p "$t/tests/support" "$t/bench"
echo 'inline int planted_support() { return 1; }' >"$t/tests/support/planted.hpp"
echo 'inline int planted_bench() { return 1; }' >"$t/bench/planted.hpp"
plant refuse src/common/planted.cpp '#include "../../tests/support/planted.hpp"'
plant refuse service/planted.cpp '#include "../bench/planted.hpp"'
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
