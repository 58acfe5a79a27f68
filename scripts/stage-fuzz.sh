#!/usr/bin/env bash
# Every fuzz target for a bounded time from its committed corpus (FUZZ_SECONDS
# each). The targets are the ones the fuzz build lists in fuzz_targets.txt; the
# stage fails when that list is empty, when a listed target was not built, or
# when a committed corpus has no target. On a fault it prints the crashing
# input in hex before its temporary folder goes.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
out=build/fuzz/tests/fuzz

fail() {
  echo "stage-fuzz: $*" >&2
  exit 1
}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)"

[ -s "$out/fuzz_targets.txt" ] || fail "the fuzz build lists no targets ($out/fuzz_targets.txt)"
mapfile -t targets < <(grep -v '^$' "$out/fuzz_targets.txt")
[ "${#targets[@]}" -gt 0 ] || fail "the fuzz build lists no targets"
for name in "${targets[@]}"; do
  [ -x "$out/$name" ] || fail "fuzz target $name is listed but was not built"
done
for corpus in tests/fuzz/corpus/*/; do
  [ -d "$corpus" ] || continue
  name=$(basename "$corpus")
  printf '%s\n' "${targets[@]}" | grep -qx "$name" || fail "corpus $name has no fuzz target in the build"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each input the fuzzer kept for a fault, as hex with offsets.
show_artifacts() {  # name
  local found=0 artifact
  for artifact in "$work/$1-"*; do
    [ -f "$artifact" ] || continue
    found=1
    echo "-- $(basename "$artifact"): $(stat -c %s "$artifact") bytes"
    od -A x -t x1 -v "$artifact"
  done
  [ "$found" -eq 1 ] || echo "-- $1 left no input behind (a fault outside one input?)"
}

for name in "${targets[@]}"; do
  # The run adds to a copy, so the committed corpus stays as it is.
  mkdir -p "$work/$name"
  if [ -d "tests/fuzz/corpus/$name" ]; then cp -r "tests/fuzz/corpus/$name/." "$work/$name/"; fi
  echo "-- $name for ${seconds}s"
  rc=0
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    "$out/$name" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/$name-" "$work/$name" \
    >"$work/$name.log" 2>&1 || rc=$?
  grep -E '^(stat::number_of_executed_units|Done)' "$work/$name.log" || true
  if [ "$rc" -ne 0 ]; then
    tail -n 60 "$work/$name.log"
    show_artifacts "$name"
    fail "$name found a fault (exit $rc)"
  fi
done
echo "stage-fuzz: ${#targets[@]} targets ran"
