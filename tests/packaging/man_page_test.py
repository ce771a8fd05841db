#!/usr/bin/env python3
"""Checks one manual page against the program it documents.

usage: man_page_test.py PAGE PROGRAM [PROBE...] -- SOURCE...

- groff reads the page with every warning on (-ww) and reports nothing;
- every flag the program accepts appears in the page as --NAME: the flags are those that the
  SOURCE files register (Add{String,Bool,Func}("name"...)) and those its usage text shows in a
  synopsis ("[--NAME") or at the start of a line (indented by at most four blanks);
- every --NAME the page's OPTIONS section lists is a flag the program accepts.

A flag counts as accepted when the program, run with one of the PROBE argument lists (words
separated by spaces, "{}" standing for --NAME=x), does not call the flag unknown. Each PROBE must
make the program fail after reading its flags (a missing or stray positional argument), so that
nothing starts. Exits 1 with one line per fault.
"""
import re
import subprocess
import sys

UNKNOWN = re.compile(r"not defined|unknown flag")
FLAG = re.compile(r"(?<![\w-])--([a-z][a-z0-9]*(?:-[a-z0-9]+)*)(?![\w-])")
REGISTERED = re.compile(r"\bAdd(?:String|Bool|Func)\(\s*\"([a-z0-9-]+)\"")
USAGE_FLAG = re.compile(r"(?:\[|^ {0,4})--([a-z][a-z0-9-]*)", re.M)


def run(argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=30)


def accepted(program, probes, name):
    for probe in probes:
        done = run([program, *(f"--{name}=x" if w == "{}" else w for w in probe)])
        if not UNKNOWN.search(done.stderr):
            return True
    return False


def main():
    sep = sys.argv.index("--")
    page, program, *probe = sys.argv[1:sep]
    sources = sys.argv[sep + 1:]
    probes = [p.split() for p in probe] or [["{}"]]
    faults = []

    lint = run(["groff", "-man", "-ww", "-z", page])
    if lint.returncode != 0 or lint.stderr.strip():
        faults.append(f"groff warns about {page}: {lint.stderr.strip()}")

    text = run(["groff", "-man", "-Tascii", "-P-cbou", page]).stdout
    in_page = set(FLAG.findall(text))
    options = re.search(r"^OPTIONS\n(.*?)^[A-Z]", text, re.S | re.M)
    if not options:
        faults.append(f"{page} has no OPTIONS section")
    listed = set(FLAG.findall(options.group(1))) if options else set()

    flags = set()
    for source in sources:
        with open(source, encoding="utf-8") as f:
            flags.update(REGISTERED.findall(f.read()))
    if not flags:
        faults.append("no flag registration found in " + " ".join(sources))
    usage = run([program, "--help"])
    flags.update(USAGE_FLAG.findall(usage.stdout + usage.stderr))
    flags.discard("help")

    # The probe itself must tell an unknown flag apart, or every check below would pass.
    if accepted(program, probes, "no-such-flag-anywhere"):
        faults.append(f"{program} does not call --no-such-flag-anywhere unknown")
    for name in sorted(flags):
        if not accepted(program, probes, name):
            faults.append(f"--{name} is registered or in the usage text but {program} refuses it")
        if name not in in_page:
            faults.append(f"--{name} is missing from {page}")
    for name in sorted(listed - {"help"}):
        if not accepted(program, probes, name):
            faults.append(f"{page} lists --{name}, which {program} does not accept")

    for fault in faults:
        print(fault)
    if not faults:
        print(f"{page}: {len(flags)} flags documented, groff clean")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
