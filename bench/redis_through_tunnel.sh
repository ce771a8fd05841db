#!/usr/bin/env bash
# redis-benchmark -c 50 (set and get) through a tunnel of a kxd with default settings (or the
# settings file given), once through kx and once through OpenSSH ssh -R; prints each
# benchmark's summary and exit status, then kxd's log. Needs redis-server and redis-tools.
# Usage: bench/redis_through_tunnel.sh [SETTINGS_FILE]   (KX_BUILD: the build, default build/release)
set -u
W=${KX_BUILD:-$(cd "$(dirname "$0")/.." && pwd)/build/release}
D=$(mktemp -d)
trap 'rm -rf "$D"' EXIT
SETTINGS=${1:-}
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
RP=$(freeport)
redis-server --port "$RP" --bind 127.0.0.1 --save '' --appendonly no --dir "$D" >"$D/redis.log" 2>&1 &
REDIS=$!
args=(--http 127.0.0.1:0 --ssh 127.0.0.1:0 --host-key "$D/hk" --codes "$D/codes")
[ -n "$SETTINGS" ] && args+=(--config "$SETTINGS")
"$W/src/service/kxd" "${args[@]}" >"$D/kxd.log" 2>&1 &
KXD=$!
for i in $(seq 100); do grep -q '^ssh: ' "$D/kxd.log" && break; sleep 0.1; done
for i in $(seq 100); do redis-cli -p "$RP" ping >/dev/null 2>&1 && break; sleep 0.1; done
ORIGIN=$(sed -n 's/^metadata: //p' "$D/kxd.log")
SSHP=$(sed -n 's/^ssh: 127.0.0.1://p' "$D/kxd.log")
echo "redis :$RP kxd $ORIGIN ssh :$SSHP"

# Through kx (anonymous).
KX_CODE= "$W/src/cli/kx" --server "$ORIGIN" tcp "127.0.0.1:$RP" >"$D/kx.log" 2>&1 &
KX=$!
for i in $(seq 100); do grep -q 'Connected' "$D/kx.log" && break; sleep 0.1; done
PUB=$(sed -n 's/.*Connected: 127.0.0.1:\([0-9]*\).*/\1/p' "$D/kx.log" | head -1)
echo "kx tunnel :$PUB"
redis-benchmark -h 127.0.0.1 -p "$PUB" -c 50 -t set,get -n 20000 -q 2>&1 | tr '\r' '\n' | grep -v '^$' | grep -v 'rps=' ; echo "kx benchmark exit ${PIPESTATUS[0]}"
kill "$KX"; wait "$KX" 2>/dev/null

# Through OpenSSH ssh -R, anonymous (empty password from the askpass helper).
printf '#!/bin/sh\necho\n' >"$D/askpass"; chmod 700 "$D/askpass"
KEY=$(curl -s "$ORIGIN/api/connection" | python3 -c 'import json,sys; print(json.load(sys.stdin)["host_key"])')
echo "[127.0.0.1]:$SSHP ssh-ed25519 $KEY" >"$D/known_hosts"
DISPLAY=:0 SSH_ASKPASS="$D/askpass" SSH_ASKPASS_REQUIRE=force setsid ssh -F /dev/null -N -T \
  -o UserKnownHostsFile="$D/known_hosts" -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes \
  -o PreferredAuthentications=password -o PubkeyAuthentication=no -o NumberOfPasswordPrompts=1 \
  -o ExitOnForwardFailure=yes -p "$SSHP" -R "0:127.0.0.1:$RP" tcp@127.0.0.1 </dev/null >"$D/ssh.log" 2>&1 &
SSH=$!
for i in $(seq 100); do grep -q 'Allocated port' "$D/ssh.log" && break; sleep 0.1; done
PUB=$(sed -n 's/.*Allocated port \([0-9]*\).*/\1/p' "$D/ssh.log" | head -1)
echo "ssh -R tunnel :$PUB"
redis-benchmark -h 127.0.0.1 -p "$PUB" -c 50 -t set,get -n 20000 -q 2>&1 | tr '\r' '\n' | grep -v '^$' | grep -v 'rps='; echo "ssh benchmark exit ${PIPESTATUS[0]}"
kill "$SSH"; wait "$SSH" 2>/dev/null
kill "$KXD"; wait "$KXD" 2>/dev/null
kill "$REDIS"; wait "$REDIS" 2>/dev/null
echo "--- kxd log"; cat "$D/kxd.log"
