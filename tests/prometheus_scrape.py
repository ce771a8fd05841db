#!/usr/bin/env python3
"""Scrapes a Prometheus endpoint as a scraper would, with prometheus_client's own parser.

usage: prometheus_scrape.py URL

Checks what a scraper relies on: status 200, the text format's Content-Type, a HELP text and a
TYPE for every family, and counters' samples named NAME_total. Prints one line per sample,
'name{label="value",...} value' with the labels sorted, and exits 0; on a fault it prints the
fault and exits 1.
"""
import sys
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"


def main():
    with urllib.request.urlopen(sys.argv[1], timeout=30) as response:
        if response.status != 200:
            sys.exit(f"status {response.status}")
        content_type = response.headers.get("Content-Type")
        if content_type != CONTENT_TYPE:
            sys.exit(f"Content-Type {content_type!r}")
        text = response.read().decode("utf-8")
    lines = []
    for family in text_string_to_metric_families(text):
        if not family.documentation:
            sys.exit(f"{family.name} has no HELP text")
        if family.type not in ("counter", "gauge"):
            sys.exit(f"{family.name} has type {family.type}")
        for sample in family.samples:
            if family.type == "counter" and sample.name != family.name + "_total":
                sys.exit(f"counter sample {sample.name} of {family.name}")
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
            lines.append(f"{sample.name}{{{labels}}} {sample.value!r}" if labels
                         else f"{sample.name} {sample.value!r}")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
