#!/usr/bin/env bash
# Builds every fuzz target with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, then
# runs each in turn for the given time, starting from its seeds in fuzz/corpus/<target>.
# Inputs that reach new code are kept in fuzz/findings/<target>/corpus, so a later run goes on
# from there; a crash, leak, time-out or memory blow-up stops that target and leaves its input in
# fuzz/findings/<target>/, with the run's log beside it. The checked-in seeds are never written.
# The summary gives each target's executions, the CPU seconds it got and its coverage.
#
# Usage: fuzz/run.sh [seconds per target, default 600] [target ...]   (default: every target)
# Environment: CXX (default clang++), FUZZ_BUILD (default build-fuzz), FUZZ_FLAGS (more
# libFuzzer options, such as -max_len=65536), FUZZ_TIMEOUT (seconds one input may take before it
# counts as a hang, default 60: a run at low priority on a busy machine can be starved for many
# seconds, which a shorter limit reports as a hang that is not there).
# Exits with status 1 when any target left a finding or did not build.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds=${1:-600}
if [ $# -gt 0 ]; then shift; fi
cxx=${CXX:-clang++}
# libFuzzer comes with clang; on a machine without it, Debian's package brings both.
if [ -z "${CXX:-}" ] && ! command -v clang++ >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq clang
fi
build_dir=${FUZZ_BUILD:-build-fuzz}
input_timeout=${FUZZ_TIMEOUT:-60}
findings=fuzz/findings

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

# Each target's first "// clang++" line is its build command; its sources, include paths,
# macros, libraries and library paths are taken from there, so a target states what it needs
# in one place. A -fno-sanitize= there turns a sanitizer off for that target: clang 14 cannot
# build coroutine code with both coverage and the undefined-behaviour checks.
build_inputs() {
  grep -m1 '^// clang++' "fuzz/$1.cpp" | tr -s ' ' '\n' | grep -E '\.cpp$|^-[lDIL]|^-fno-sanitize=' || true
}

build() {
  local target=$1 inputs
  mapfile -t inputs < <(build_inputs "$target")
  if [ ${#inputs[@]} -eq 0 ]; then
    echo "fuzz/$target.cpp has no '// clang++' build line" >&2
    return 1
  fi
  "$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I. "${inputs[@]}" -o "$build_dir/$target"
}

# The last status line of a libFuzzer log: executions, edges covered, features, corpus size; and
# the CPU seconds the run took, since a run at low priority gets less CPU than wall time.
summarize() {
  local target=$1 log=$2 outcome=$3 cpu=$4
  local execs cov
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*' "$log" | tail -1)
  printf '%-24s %14s %8s  %-40s %s\n' "$target" "${execs:-?}" "$cpu" "${cov:-?}" "$outcome"
}

run() {
  local target=$1 dir=$findings/$1
  mkdir -p "$dir/corpus"
  # New inputs go to the first folder; the seeds are only read.
  local -a corpora=("$dir/corpus") extra
  if [ -d "fuzz/corpus/$target" ]; then corpora+=("fuzz/corpus/$target"); fi
  read -r -a extra <<< "${FUZZ_FLAGS:-}"
  local status=0 user system TIMEFORMAT='%0U %0S'
  { time ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
    "$build_dir/$target" -max_total_time="$seconds" -timeout="$input_timeout" -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/" "${extra[@]}" "${corpora[@]}" \
    > "$dir/log.txt" 2>&1 || status=$?; } 2> "$dir/cpu.txt"
  read -r user system < "$dir/cpu.txt"
  local outcome="clean"
  if [ "$status" -ne 0 ]; then outcome="FINDING (exit $status): see $dir/"; fi
  summarize "$target" "$dir/log.txt" "$outcome" "$((user + system))s"
  return "$status"
}

mkdir -p "$build_dir"
failed=0
built=()
for target in "${targets[@]}"; do
  if build "$target"; then
    built+=("$target")
  else
    echo "$target: build failed" >&2
    failed=1
  fi
done

printf '%-24s %14s %8s  %-40s %s\n' target executions "CPU" "coverage (libFuzzer)" result
for target in "${built[@]}"; do
  run "$target" || failed=1
done
exit "$failed"
