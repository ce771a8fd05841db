#!/usr/bin/env python3
"""Summarises one path of bench/far_path.sh: the raw lines far_path printed -> a Markdown table.

Per client (kx, ssh -R, plain TCP): each round's MB/s both ways, the median, the spread
((max - min) / median), and the median request/response time on a new connection; then kx's
ratios to ssh -R and to plain TCP on the medians.
Usage: far_path_report.py RAW_FILE
"""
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


def med(v):
    return statistics.median(v) if v else 0.0


def spread(v):
    return (max(v) - min(v)) / med(v) if v and med(v) else 0.0


print(f"\n{header}\n")
print("| | visitor → target MB/s (median; spread) | target → visitor MB/s | request on a new connection, ms |")
print("|---|---|---|---|")
names = {"kx": "kx", "ssh": "ssh -R", "tcp": "plain TCP"}
for key, label in names.items():
    if key not in runs:
        continue
    r = runs[key]
    cell = lambda v: ", ".join(f"{x:.1f}" for x in v) + f" ({med(v):.1f}; {spread(v):.2f})"
    print(f"| {label} | {cell(r['up'])} | {cell(r['down'])} | {med(r['ms']):.0f} |")
if all(k in runs for k in names):
    ratio = lambda a, b, w: med(runs[a][w]) / med(runs[b][w]) if med(runs[b][w]) else 0.0
    print(f"| kx / ssh -R | {ratio('kx', 'ssh', 'up'):.2f} | {ratio('kx', 'ssh', 'down'):.2f} | |")
    print(f"| kx / plain TCP | {ratio('kx', 'tcp', 'up'):.2f} | {ratio('kx', 'tcp', 'down'):.2f} | |")
