#!/usr/bin/env bash
# kx against OpenSSH's ssh -R through one kxd on 127.0.0.1, in one run: builds kx, kxd and the
# benchmark (release preset), then runs it with the given flags and prints a Markdown table.
# Usage: bench/tunnel_bench.sh [--soak-seconds=N] [--soak-visitors=N] [...]   (--help lists all)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target tunnel_bench kx kxd >/dev/null
exec build/release/bench/tunnel_bench "$@"
