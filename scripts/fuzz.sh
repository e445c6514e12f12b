#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 14 in build-fuzz/ and runs each for a bounded
# time, starting from a scratch copy of its committed seeds (fuzz/corpus/<target>).
# Prints per target the executions, executions per second, coverage and any crash with the input
# that caused it; exits non-zero when a target crashed.
#
#   scripts/fuzz.sh [--time S] [--jobs N] [target ...]
#
# Targets: request_body task_file env_readers panel_http proxy_header (default: all).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
all_targets=(request_body task_file env_readers panel_http proxy_header)

seconds=60
jobs=1
targets=()
while (($#)); do
  case "$1" in
    --time) seconds="$2"; shift 2 ;;
    --time=*) seconds="${1#*=}"; shift ;;
    --jobs) jobs="$2"; shift 2 ;;
    --jobs=*) jobs="${1#*=}"; shift ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
((${#targets[@]})) || targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  [[ " ${all_targets[*]} " == *" $t "* ]] || { echo "unknown target: $t" >&2; exit 2; }
done
[[ "$seconds" =~ ^[0-9]+$ && "$seconds" -gt 0 ]] || { echo "--time wants a whole number of seconds" >&2; exit 2; }

# The compiler and its fuzzing runtime, then what the normal build needs.
"$root/scripts/install-deps.sh" clang-14 libclang-rt-14-dev

generator=()
# A build folder keeps the generator it was made with.
if command -v ninja >/dev/null 2>&1 && [ ! -f "$build/CMakeCache.txt" ]; then generator=(-G Ninja); fi
cmake -S "$root/fuzz" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=(--target "${t}_fuzz"); done
cmake --build "$build" -j"$jobs" "${build_targets[@]}"

# One line of the final statistics libFuzzer prints, or "?" when it printed none.
final_stat() { grep -a "^stat::$1:" "$2" | tail -n1 | awk '{print $2}' || true; }

failed=0
summary=()
for t in "${targets[@]}"; do
  work="$build/run/$t"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -r "$root/fuzz/corpus/$t/." "$work/corpus/"
  log="$work/fuzz.log"
  dict=()
  [ -f "$root/fuzz/$t.dict" ] && dict=(-dict="$root/fuzz/$t.dict")
  echo "== $t: ${seconds}s, log $log"
  set +e
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}" \
    "$build/${t}_fuzz" "$work/corpus" "${dict[@]}" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/" >"$log" 2>&1
  status=$?
  set -e
  runs=$(final_stat number_of_executed_units "$log")
  speed=$(final_stat average_exec_per_sec "$log")
  cov=$(grep -aoE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n1 || true)
  corpus=$(find "$work/corpus" -type f | wc -l)
  artifact=$(grep -aoE 'Test unit written to [^ ]+' "$log" | tail -n1 | sed 's/Test unit written to //' || true)
  line=$(printf '%-13s runs %-10s exec/s %-7s %-22s corpus %s' "$t" "${runs:-?}" "${speed:-?}" "${cov:-cov: ?}" "$corpus")
  if [ "$status" -ne 0 ] || [ -n "$artifact" ]; then
    failed=1
    # The first report names the fault; libFuzzer's own "deadly signal" follows it.
    kind=$(grep -aoE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer): [a-z -]+|runtime error: .*|FUZZ PROPERTY FAILED: .*|terminate called .*' \
      "$log" | head -n1 || true)
    line+="  CRASH (${kind:-exit $status}) input: ${artifact:-none written}"
    echo "   crash: ${kind:-exit $status}"
    echo "   input: ${artifact:-none written}; reproduce: $build/${t}_fuzz ${artifact:-<input>}"
  fi
  summary+=("$line")
done

echo
echo "== summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
exit "$failed"
