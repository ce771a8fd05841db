#!/usr/bin/env bash
# Counts that do not depend on the machine's load, for kx and ssh -R in one tunnel_bench run:
# CPU time, instructions (user, kernel), context switches and system calls of each client while
# the throughput rounds run (from "throughput..." to "latency..."), per MiB; with --latency over
# the latency phase instead (from "latency..." to "busy visitors..."), per request; or over the
# whole run with --whole. Needs perf (root, or kernel.perf_event_paranoid <= -1 for the system
# call tracepoint).
# Usage: bench/tunnel_counts.sh [--whole | --latency] [--build=DIR] [tunnel_bench flags...]
#   e.g. bench/tunnel_counts.sh --transfer-mib=512 --rounds=1 --soak-visitors=10 --soak-seconds=1
# DIR (default build/release) holds bench/tunnel_bench, src/cli/kx and src/service/kxd; pass
# --kx=PATH --kxd=PATH to measure other builds of the two programs with the same benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
whole=0
latency=0
build=build/release
args=()
for arg in "$@"; do
  case "$arg" in
    --whole) whole=1 ;;
    --latency) latency=1 ;;
    --build=*) build="${arg#--build=}" ;;
    *) args+=("$arg") ;;
  esac
done
have_kx=0
for arg in "${args[@]}"; do
  case "$arg" in --kx=* | --kxd=*) have_kx=1 ;; esac
done
if [ "$have_kx" = 0 ]; then
  args+=("--kx=$build/src/cli/kx" "--kxd=$build/src/service/kxd")
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/tunnel_bench" "${args[@]}" >"$work/table" 2>"$work/log" &
bench=$!
events=task-clock,instructions:u,instructions:k,context-switches,raw_syscalls:sys_enter
wait_for() {  # a line in the benchmark's log, or the benchmark's end
  until grep -q "$1" "$work/log" 2>/dev/null; do
    kill -0 "$bench" 2>/dev/null || return 1
    sleep 0.05
  done
}
if [ "$whole" = 1 ]; then
  until pgrep -P "$bench" -x ssh >/dev/null && pgrep -P "$bench" -x kx >/dev/null; do
    kill -0 "$bench" 2>/dev/null || break
    sleep 0.05
  done
elif [ "$latency" = 1 ]; then
  wait_for "latency..."
else
  wait_for "throughput..."
fi
perfs=()
for name in kx ssh; do
  pid=$(pgrep -P "$bench" -x "$name")
  perf stat -x, -e "$events" -p "$pid" -o "$work/$name.perf" &
  perfs+=($!)
done
if [ "$whole" = 1 ]; then
  wait_for "soak..." || true
  # Until the benchmark prints its table, which it does once every phase is over.
  until [ -s "$work/table" ] || ! kill -0 "$bench" 2>/dev/null; do sleep 0.05; done
elif [ "$latency" = 1 ]; then
  wait_for "busy visitors..."
else
  wait_for "latency..."
fi
for p in "${perfs[@]}"; do kill -INT "$p"; done
wait "${perfs[@]}" || true
wait "$bench" || true
cat "$work/table"
# The benchmark's own end, when it stopped early (the counts of a finished phase still hold).
grep -v '\.\.\.$' "$work/log" || true
each=256
rounds=3
requests=5000
new_connections=500
for arg in "${args[@]}"; do
  case "$arg" in
    --transfer-mib=*) each="${arg#*=}" ;;
    --rounds=*) rounds="${arg#*=}" ;;
    --requests=*) requests="${arg#*=}" ;;
    --new-connections=*) new_connections="${arg#*=}" ;;
  esac
done
if [ "$latency" = 1 ]; then
  # The kept-alive requests, as many again over the concurrent connections, and the new ones.
  per=$((2 * requests + new_connections))
  unit=request
  echo
  echo "Counts over the latency phase, per request of the $per each client relays:"
else
  per=$((2 * each * rounds))
  unit=MiB
  echo
  echo "Counts over $([ "$whole" = 1 ] && echo "the whole run" || echo "the throughput rounds"), per MiB of the $per MiB the throughput rounds move per client:"
fi
echo
echo "| | kx | ssh -R | kx / ssh |"
echo "|---|---|---|---|"
value() { awk -F, -v e="$2" '$3 == e { print $1 }' "$work/$1.perf"; }
for event in task-clock instructions:u instructions:k context-switches raw_syscalls:sys_enter; do
  k=$(value kx "$event")
  s=$(value ssh "$event")
  if ! [[ "$k" =~ ^[0-9.]+$ && "$s" =~ ^[0-9.]+$ ]]; then
    echo "| $event per $unit | ${k:-?} | ${s:-?} | - |"  # e.g. no hardware counters in a VM
    continue
  fi
  awk -v e="$event" -v k="$k" -v s="$s" -v m="$per" -v u="$unit" 'BEGIN {
    # task-clock comes in ms: per request it reads better in µs.
    scale = (e == "task-clock" && u == "request") ? 1000 : 1;
    unit = (e == "task-clock") ? (scale == 1000 ? "µs" : "ms") : "";
    printf "| %s per %s | %.1f%s | %.1f%s | %.2f |\n", e, u, scale * k / m, unit, scale * s / m, unit, (s > 0 ? k / s : 0)
  }'
done
