#!/usr/bin/env python3
"""Summarises one path of bench/far_path.sh: the raw lines far_path printed -> a Markdown table.

Per client (kx, ssh -R, plain TCP, plain TCP kept open across rounds): each round's MB/s both ways, the median, the spread
((max - min) / median), and the median request/response time on a new connection; then kx's
ratios to ssh -R and to plain TCP on the medians.
Usage: far_path_report.py RAW_FILE
"""
import os
import statistics
import sys

runs = {}
header = ""
for line in open(sys.argv[1]):
    f = line.split()
    if line.startswith("=="):
        header = line.strip("= \n")
    elif f and f[0] == "round":
        r = runs.setdefault(f[2], {"up": [], "down": [], "ms": []})
        r["up"].append(float(f[4]))
        r["down"].append(float(f[6]))
        r["ms"].append(float(f[8]))
        up_at = [float(x) for x in f[10].split("-")]
        down_at = [float(x) for x in f[12].split("-")]
        r.setdefault("at", []).append((up_at, down_at))


def window_waits(trace, start, end):
    """Seconds within [start, end] that a sender in `trace` had no window (summed over its
    channels): from each "send window empty" to the next "send window open" of the channel."""
    if not os.path.exists(trace):
        return None
    total, empty_since = 0.0, {}
    for line in open(trace):
        f = line.split()
        t = float(f[0])
        if "empty" in line:
            empty_since[f[1]] = t
        elif "open" in line and f[1] in empty_since:
            a, b = max(empty_since.pop(f[1]), start), min(t, end)
            total += max(0.0, b - a)
    return total


def med(v):
    return statistics.median(v) if v else 0.0


def spread(v):
    return (max(v) - min(v)) / med(v) if v and med(v) else 0.0


print(f"\n{header}\n")
print("| | visitor → target MB/s (median; spread) | target → visitor MB/s | request on a new connection, ms |")
print("|---|---|---|---|")
names = {"kx": "kx", "ssh": "ssh -R", "tcp": "plain TCP", "tcp-kept": "plain TCP, kept open"}
for key, label in names.items():
    if key not in runs:
        continue
    r = runs[key]
    cell = lambda v: ", ".join(f"{x:.1f}" for x in v) + f" ({med(v):.1f}; {spread(v):.2f})"
    print(f"| {label} | {cell(r['up'])} | {cell(r['down'])} | {med(r['ms']):.0f} |")
here = os.path.dirname(sys.argv[1])
if "kx" in runs and os.path.exists(os.path.join(here, "kxd.trace")):
    # Visitor -> target: kxd sends on the channel; target -> visitor: kx does.
    waits = [(window_waits(os.path.join(here, "kxd.trace"), *up),
              window_waits(os.path.join(here, "kx.trace"), *down)) for up, down in runs["kx"]["at"]]
    print("| kx: seconds its sender had no window, per round | " +
          ", ".join(f"{u:.1f}" for u, _ in waits) + " | " +
          ", ".join(f"{d:.1f}" for _, d in waits) + " | |")
if all(k in runs for k in ("kx", "ssh", "tcp")):
    ratio = lambda a, b, w: med(runs[a][w]) / med(runs[b][w]) if med(runs[b][w]) else 0.0
    print(f"| kx / ssh -R | {ratio('kx', 'ssh', 'up'):.2f} | {ratio('kx', 'ssh', 'down'):.2f} | |")
    print(f"| kx / plain TCP | {ratio('kx', 'tcp', 'up'):.2f} | {ratio('kx', 'tcp', 'down'):.2f} | |")
    if "tcp-kept" in runs:
        print(f"| kx / plain TCP kept open | {ratio('kx', 'tcp-kept', 'up'):.2f} | "
              f"{ratio('kx', 'tcp-kept', 'down'):.2f} | |")
