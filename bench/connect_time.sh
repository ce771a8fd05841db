#!/usr/bin/env bash
# Time from starting kx to its "Connected:" line, against a kxd on loopback, as a user sees it.
# Usage: bench/connect_time.sh [BUILD_DIR] [RUNS]   (defaults: build/release, 20)
# Prints each run's milliseconds and the median. KX_COMMAND replaces the kx program, for example
# with kx.exe under Wine (see docs/connect-time.md); kxd always comes from BUILD_DIR.
set -euo pipefail
build=${1:-build/release}
runs=${2:-20}
read -r -a kx <<<"${KX_COMMAND:-$build/src/cli/kx}"
kxd=$build/src/service/kxd
work=$(mktemp -d)
trap 'kill "$kxd_pid" "$target_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

"$kxd" --http 127.0.0.1:0 --ssh 127.0.0.1:0 --host-key "$work/key" --codes "$work/codes" \
  >"$work/kxd.out" 2>&1 &
kxd_pid=$!
# A local target that accepts connections: kxd's own metadata port serves.
until grep -q '^ssh: ' "$work/kxd.out"; do sleep 0.05; done
origin=$(sed -n 's/^metadata: //p' "$work/kxd.out")
target=${origin#http://}
target_pid=$kxd_pid

times=()
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  coproc KX { exec "${kx[@]}" --server "$origin" tcp "$target"; }
  read -r line <&"${KX[0]}"
  end=$(date +%s%N)
  kill -INT "$KX_PID"
  wait "$KX_PID" || true
  [[ $line == Connected:* ]] || { echo "unexpected: $line" >&2; exit 1; }
  times+=($(( (end - start) / 1000 )))
done
printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1; printf "%.2f ms\n", $1 / 1000 }
  END { printf "median %.2f ms over %d runs\n", a[int((NR + 1) / 2)] / 1000, NR }'
