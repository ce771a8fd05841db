#!/usr/bin/env bash
# The far-path benchmark: kx against OpenSSH's `ssh -R` through one kxd, over a link with a
# round-trip delay and random loss, beside one plain TCP connection over the same link.
#
# Two network namespaces: the client's (kx, ssh, and the target they relay to) and the
# service's (kxd and the visitors). Each has a tap device on a vde_switch hub of its own; a
# wirefilter between the two hubs holds every frame half the round trip each way and drops the
# given share of frames each way. Per path, bench/far_path.cc runs kx, ssh -R and plain TCP in
# turn, each round: 64 MiB visitor → target, 64 MiB target → visitor, then request/response
# times on new visitor connections. kx and kxd write their window traces (KX_WINDOW_TRACE) to
# the results directory, one file per path, on the same clock as the transfer times printed.
#
# Needs root (namespaces, taps). Not part of the test run. Everything it makes (namespaces,
# taps, switches, the filter, its temporary directory) carries the prefix fp<pid> and goes on
# exit, also on Ctrl-C; the results directory stays.
#
# Usage: sudo bench/far_path.sh [--rounds=3] [--mib=64] [--paths="20:0 100:0 250:0 100:0.5 100:1"]
#          [--out=DIR] [--kx=PATH] [--kxd=PATH] [--no-build] [--ss]
#   A path is RTT_MS:LOSS_PERCENT (the loss applies each way). Prints a Markdown table per path
#   and writes raw lines, traces and the clients' output under --out. --ss also samples the TCP
#   state of every connection in the service's namespace (`ss -tmi`: cwnd, retransmits, socket
#   buffers) every 200 ms into ss.log, each sample headed by the same clock as the traces.
set -euo pipefail
cd "$(dirname "$0")/.."

sample=0 rounds=3 mib=64 paths="20:0 100:0 250:0 100:0.5 100:1" out="" build=1 extra=()
for arg in "$@"; do
  case "$arg" in
    --rounds=*) rounds=${arg#*=} ;;
    --mib=*) mib=${arg#*=} ;;
    --paths=*) paths=${arg#*=} ;;
    --out=*) out=${arg#*=} ;;
    --kx=* | --kxd=*) extra+=("$arg") ;;
    --no-build) build=0 ;;
    --ss) sample=1 ;;
    *) sed -n '2,20p' "$0" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "far_path.sh: needs root" >&2; exit 1; }
if [ "$build" = 1 ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target far_path kx kxd >/dev/null
fi
out=${out:-/tmp/far_path.$$.results}
mkdir -p "$out"

p=fp$$
cns=${p}c sns=${p}s ctap=${p}c sctap=${p}s
work=$(mktemp -d "/tmp/$p.XXXXXX")
groups=() pids=()  # the filter's process groups; the samplers' pids

cleanup() {
  set +e
  for g in "${groups[@]}"; do kill -- "-$g" 2>/dev/null; done
  for q in "${pids[@]}"; do kill "$q" 2>/dev/null; done
  for f in "$work"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
  ip netns del "$cns" 2>/dev/null
  ip netns del "$sns" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# One namespace with a tap on a hub of its own: name, tap, address.
host() {
  ip netns add "$1"
  ip -n "$1" link set lo up
  ip -n "$1" tuntap add dev "$2" mode tap
  ip -n "$1" addr add "$3/24" dev "$2"
  ip -n "$1" link set "$2" up
  ip netns exec "$1" vde_switch --hub -t "$2" -s "$work/$2.sw" -p "$work/$2.pid" -d
}
host "$cns" "$ctap" 10.9.0.2
host "$sns" "$sctap" 10.9.0.1

filter_pgid=""
filter() {  # rtt_ms loss
  if [ -n "$filter_pgid" ]; then kill -- "-$filter_pgid" 2>/dev/null || true; fi
  local half=$(( $1 / 2 ))
  # wirefilter reads commands on stdin and ends at its end: a pipe that stays open keeps it.
  setsid -f sh -c "echo \$\$ > '$work/filter.pgid'; sleep infinity | exec wirefilter \
    -v '$work/$ctap.sw:$work/$sctap.sw' -d $half -l $2" </dev/null >"$work/filter.out" 2>&1
  for _ in $(seq 100); do [ -s "$work/filter.pgid" ] && break; sleep 0.05; done
  filter_pgid=$(cat "$work/filter.pgid"); rm -f "$work/filter.pgid"
  groups+=("$filter_pgid")
  # Carries once a connection to a closed port is refused from the other side (no ping here).
  for _ in $(seq 60); do
    case $(ip netns exec "$cns" timeout 2 bash -c 'exec 3<>/dev/tcp/10.9.0.1/9' 2>&1) in
      *refused*) return 0 ;;
    esac
  done
  cat "$work/filter.out" >&2; ip -n "$cns" addr >&2; echo "far_path.sh: the link does not carry" >&2; return 1
}

for path in $paths; do
  rtt=${path%%:*} loss=${path#*:}
  name="rtt${rtt}_loss${loss}"
  filter "$rtt" "$loss"
  mkdir -p "$out/$name" "$work/$name"
  echo "== $name: $(uptime)" | tee "$out/$name/raw"
  sampler=""
  if [ "$sample" = 1 ]; then
    (while :; do date +%s.%N; ip netns exec "$sns" ss -tmin state established; sleep 0.2; done \
      >"$out/$name/ss.log" 2>&1) &
    sampler=$!
    pids+=("$sampler")
  fi
  # The codes and the host key stay in $work, which goes; the traces and outputs are kept.
  build/release/bench/far_path --client-ns="$cns" --server-ns="$sns" --client-addr=10.9.0.2 \
    --server-addr=10.9.0.1 --dir="$work/$name" --mib="$mib" --rounds="$rounds" "${extra[@]}" \
    | tee -a "$out/$name/raw"
  if [ -n "$sampler" ]; then kill "$sampler"; wait "$sampler" 2>/dev/null || true; fi
  cp "$work/$name"/*.out "$work/$name"/*.trace "$out/$name/" 2>/dev/null || true
  python3 bench/far_path_report.py "$out/$name/raw" | tee "$out/$name/table.md"
done
echo "results: $out"
