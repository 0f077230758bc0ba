#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (FUZZ_SECONDS, default 45). Any crash or sanitizer report fails the run.
# A target's seed inputs, when it has some, are the folder <target>_corpus beside
# the CMakeLists.txt that declares it; they are read, never written. What a run
# finds goes to build/fuzz/corpus/<target>, crash inputs to build/fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-45}"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKVR_FUZZ=ON -DKVR_WITH_QT=OFF >/dev/null
lists=$(git ls-files '*CMakeLists.txt')
targets=$(grep -ho 'kvr_fuzzer([a-z_]*' $lists | sed 's/kvr_fuzzer(//' | sort -u)
cmake --build build/fuzz --target $targets
mkdir -p build/fuzz/artifacts build/fuzz/logs
# Every target fuzzes at once, each in one process of its own for its full time (the
# machine has a core for each): the same fuzzing as one after the other, in the time
# of one. Each target's last lines are printed in turn once all are done; the script
# fails when any target found a fault.
pids=()
for t in $targets; do
  exe=$(find build/fuzz -type f -name "$t" -perm -u+x | head -n 1)
  corpus="$PWD/build/fuzz/corpus/$t"
  mkdir -p "$corpus"
  seeds=()
  for list in $(grep -l "kvr_fuzzer($t[ )]" $lists); do
    if [ -d "$(dirname "$list")/${t}_corpus" ]; then seeds+=("$(dirname "$list")/${t}_corpus"); fi
  done
  echo "fuzzing $t for ${seconds}s${seeds:+ (seeds: ${seeds[*]})}" >"build/fuzz/logs/$t.log"
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$PWD/build/fuzz/artifacts/$t-" "$corpus" "${seeds[@]}" >>"build/fuzz/logs/$t.log" 2>&1 &
  pids+=("$!")
done
failed=()
i=0
for t in $targets; do
  if ! wait "${pids[$i]}"; then failed+=("$t"); fi
  i=$((i + 1))
done
for t in $targets; do
  head -n 1 "build/fuzz/logs/$t.log"
  tail -n 12 "build/fuzz/logs/$t.log"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: a fault was found by: ${failed[*]} (build/fuzz/logs, build/fuzz/artifacts)" >&2
  exit 1
fi
