#!/usr/bin/env bash
# Builds the benchmarks in release mode, runs them with repetitions, traces and profiles one
# drain of cardq, and writes docs/performance.md with its plots (docs/perf-*.png).
#
#   bench/report.sh                 the whole report (about ten minutes on two cores)
#   CQ_BENCH_REPETITIONS=N          repetitions of every benchmark (default 3; medians are shown)
#   CQ_BENCH_BUILD=DIR              build folder (default build-bench in the repository)
#
# The card tables of 1,000,000 cards are built once into the build folder (bench-data/) and
# reused by later runs; delete that folder to build them again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${CQ_BENCH_BUILD:-$root/build-bench}
repetitions=${CQ_BENCH_REPETITIONS:-3}
results=$build/report
bin=$build/bin

source "$root/scripts/packages.sh"
bash "$root/scripts/ensure-packages.sh" "${BUILD_PACKAGES[@]}" libbenchmark-dev strace valgrind \
  python3 python3-matplotlib

# System calls are counted by the kernel's raw_syscalls tracepoint, which needs the tracing file
# system; as root it can be mounted here. Without it the figures fall back to file calls.
if [ ! -e /sys/kernel/tracing/events/raw_syscalls ] && [ "$(id -u)" = 0 ]; then
  mount -t tracefs nodev /sys/kernel/tracing 2>/dev/null || true
fi

echo "== build (release) in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCQ_TESTS=OFF -DCQ_APP=OFF >/dev/null
programs=(bench_idle bench_drain bench_table bench_pack bench_memory)
cmake --build "$build" -j2 --target cardq bench_prepare "${programs[@]}"
# The index layer's own benchmark is reported when it builds.
cmake --build "$build" -j2 --target bench_cdx || echo "bench_cdx did not build; left out" >&2

rm -rf "$results" "$build/bench-tmp"
mkdir -p "$results" "$build/bench-data" "$build/bench-tmp"
export CQ_BENCH_DATA=$build/bench-data
export CQ_BENCH_TMP=$build/bench-tmp

# The state of the machine while the figures were taken: other work on it shows as noise.
{
  echo "cpu_model=$(lscpu | sed -n 's/^Model name: *//p' | head -n1)"
  echo "cores=$(nproc)"
  echo "memory_kib=$(sed -n 's/^MemTotal: *\([0-9]*\).*/\1/p' /proc/meminfo)"
  echo "disk=$(df -P "$build" | awk 'NR==2 {print $1}')"
  echo "filesystem=$(findmnt -no FSTYPE -T "$build" 2>/dev/null || stat -f -c %T "$build")"
  echo "disk_rotational=$(lsblk -dno ROTA "$(df -P "$build" | awk 'NR==2 {print $1}')" 2>/dev/null || echo unknown)"
  echo "kernel=$(uname -r)"
  echo "load_before=$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "worktree_changed=$(git -C "$root" status --porcelain -- src tools 2>/dev/null | wc -l)"
  echo "date=$(date -u +%Y-%m-%dT%H:%MZ)"
} >"$results/machine.txt"

run_bench() {  # name, then extra benchmark flags
  local name=$1
  shift
  echo "== $name"
  "$bin/$name" --benchmark_repetitions="$repetitions" --benchmark_out="$results/$name.json" \
    --benchmark_out_format=json "$@" | grep -v '_\(mean\|stddev\|cv\) ' || true
  [ -s "$results/$name.json" ] || { echo "$name wrote no results" >&2; exit 1; }
}
run_bench bench_idle --benchmark_min_time=0.2
run_bench bench_drain
run_bench bench_table --benchmark_min_time=0.2
run_bench bench_pack
run_bench bench_memory
# The index layer on its own; the one-by-one build of a million keys runs once.
if [ -x "$bin/bench_cdx" ]; then
  echo "== bench_cdx"
  "$bin/bench_cdx" --benchmark_min_time=0.2 --benchmark_out="$results/bench_cdx.json" \
    --benchmark_out_format=json || echo "bench_cdx failed; its section is left out" >&2
fi

echo "== system calls of one applied request (strace)"
trace_dir=$build/bench-tmp/trace
rm -rf "$trace_dir"
mkdir -p "$trace_dir"
"$bin/bench_prepare" "$trace_dir/kmdata" 1000 1 one
# Named relative to the working directory, as the default data folder setting names it.
(cd "$trace_dir" && strace -f -e trace='!execve' -o "$results/one-request.strace" \
  "$bin/cardq" drain kmdata >"$results/one-request.out")

echo "== system calls of 1,000 requests by kind (strace -c)"
"$bin/bench_prepare" "$trace_dir/many" 100000 1 1000
# The mix holds requests that fail by the card type rules, so drain may end with exit status 1.
strace -c -f -o "$results/many-requests.strace-c" "$bin/cardq" drain "$trace_dir/many" >/dev/null ||
  true

echo "== instruction profile of the apply path (callgrind)"
"$bin/bench_prepare" "$trace_dir/profile" 100000 1 500
valgrind --tool=callgrind --callgrind-out-file="$results/drain.callgrind" \
  "$bin/cardq" drain "$trace_dir/profile" >/dev/null 2>"$results/callgrind.log" || true
[ -s "$results/drain.callgrind" ] || { echo "callgrind wrote no profile" >&2; exit 1; }
callgrind_annotate --inclusive=yes "$results/drain.callgrind" >"$results/drain.inclusive.txt"
callgrind_annotate "$results/drain.callgrind" >"$results/drain.self.txt"
rm -rf "$trace_dir"

echo "load_after=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$results/machine.txt"

echo "== docs/performance.md"
/usr/bin/python3 "$root/bench/make_report.py" "$results" "$root/docs" "$root/bench/findings.md"
echo "wrote $root/docs/performance.md"
