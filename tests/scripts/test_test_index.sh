#!/usr/bin/env bash
# scripts/test-index and scripts/check-readme-paths against planted faults: the index of tests/README.md with one
# stale line, a module with neither a test nor a reason, a reason for a tested module, and READMEs that name
# missing paths. The clean tree passes both. The build folder given holds a whole build.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd -P)
build=${1:?usage: test_test_index.sh <build folder>}
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
failed=0
expect() {  # pass|fail, what, then the command
  local want=$1 what=$2 got=pass
  shift 2
  "$@" >"$t/out.txt" 2>&1 || got=fail
  if [ "$got" != "$want" ]; then
    echo "FAIL: $what: expected $want, got $got:"; cat "$t/out.txt"; failed=1
  else
    echo "ok: $want $what: $(head -n 1 "$t/out.txt")"
  fi
}
index() { "$repo/scripts/test-index" --check --readme "$t/README.md" --reasons "$t/untested.txt" "$build"; }

cp "$repo/tests/README.md" "$repo/tests/untested.txt" "$t/"
expect pass "the index as it stands" index
# One stale line: a row of the index that names a test file the module's row no longer has, and a row gone.
sed -i 's#^| `service/http/memory_trim` | .*#| `service/http/memory_trim` | `service/test_http_server.cpp` |#' "$t/README.md"
expect fail "a stale row" index
cp "$repo/tests/README.md" "$t/README.md"
sed -i '/^| `src\/common\/text` |/d' "$t/README.md"
expect fail "a row missing" index
cp "$repo/tests/README.md" "$t/README.md"
grep -v '^service/token_rule ' "$repo/tests/untested.txt" >"$t/untested.txt"
expect fail "a module with neither a test nor a reason" index
grep -q 'no test reads service/token_rule' "$t/out.txt" || { echo "FAIL: the module is not named"; failed=1; }
{ cat "$repo/tests/untested.txt"; echo 'src/common/text  a reason for a module tests read'; } >"$t/untested.txt"
expect fail "a reason for a tested module" index
{ cat "$repo/tests/untested.txt"; echo 'src/common/gone  a reason for no module'; } >"$t/untested.txt"
expect fail "a reason for a module that is gone" index

# The README paths, on the tree and on a small one of its own.
expect pass "the tree's READMEs" "$repo/scripts/check-readme-paths" "$repo"
top="$t/top"
mkdir -p "$top/src/common" "$top/tests/support"
: >"$top/src/common/text.hpp"
: >"$top/tests/support/wait.hpp"
printf '%s\n' '# top' 'See `src/common/text.hpp`, `common/text`, `support/wait.hpp`, `application/dxf`, [src](src/common/text.hpp).' \
  >"$top/README.md"
expect pass "a README whose paths exist" "$repo/scripts/check-readme-paths" "$top"
echo 'And `src/common/gone.hpp`.' >>"$top/README.md"
expect fail "a README naming a file that is gone" "$repo/scripts/check-readme-paths" "$top"
printf '%s\n' '# top' 'A module: `common/gone`.' >"$top/README.md"
expect fail "a README naming a module that is gone" "$repo/scripts/check-readme-paths" "$top"
printf '%s\n' '# top' 'A link: [gone](src/gone.md).' >"$top/README.md"
expect fail "a README linking to a file that is gone" "$repo/scripts/check-readme-paths" "$top"
printf '%s\n' '# top' 'See `tests/README.md` there.' >"$top/src/README.md"
printf '%s\n' '# top' >"$top/README.md"
expect fail "a README in a folder naming a file that is gone" "$repo/scripts/check-readme-paths" "$top"
[ "$failed" = 0 ] && echo "test-index and readme-paths: every planted case as expected"
exit "$failed"
