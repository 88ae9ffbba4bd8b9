#!/usr/bin/env bash
# The include check must refuse what runs against the layers: a small tree with the layers'
# directories, where the messaging library includes the output-file cache of lib/, a header
# spelled without its directory, and a clean file beside them. The check must fail and name
# exactly the two faults.
set -uo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/{base,lib,ext/corvex,client}
printf '#pragma once\n' > "$tree/lib/tfs_fdcache.h"
printf '#pragma once\n' > "$tree/base/tfs_dbg.h"
printf '#include "base/tfs_dbg.h"\n#include "lib/tfs_fdcache.h"\n' > "$tree/ext/corvex/cvx_wrong.cpp"
printf '#include "tfs_dbg.h"\n' > "$tree/client/tfs_bare.cpp"
printf '#include "lib/tfs_fdcache.h"\n#include "base/tfs_dbg.h"\n' > "$tree/client/tfs_fine.cpp"
output=$("$check" "$tree" 2>&1)
status=$?
echo "$output"
fail() { echo "FAIL: $*"; exit 1; }
[[ $status -eq 1 ]] || fail "exit status $status, wanted 1"
grep -q '^ext/corvex/cvx_wrong.cpp:2: "lib/tfs_fdcache.h" runs against the layers' <<<"$output" ||
  fail "the wrong-way include was not named"
grep -q '^client/tfs_bare.cpp:1: "tfs_dbg.h" is not spelled from the tree' <<<"$output" ||
  fail "the bare include was not named"
grep -q 'tfs_fine.cpp\|cvx_wrong.cpp:1' <<<"$output" && fail "a sound include was refused"
grep -q '2 include(s) against the layers' <<<"$output" || fail "the count is not 2"
echo "PASS"
