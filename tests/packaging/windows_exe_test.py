#!/usr/bin/env python3
"""Checks what Windows reads from kx.exe without running it.

usage: windows_exe_test.py KX_EXE VERSION [--stripped]

- the version resource holds FileVersion and ProductVersion VERSION (what Explorer's details
  tab and PowerShell's Get-Item show);
- the application manifest asks for UTF-8 as the active code page, is long-path aware and names
  Windows 10 and 11 as supported;
- with --stripped: the PE file has no COFF symbol table and no debug sections.
Exits 1 with one line per fault.
"""
import struct
import sys


def utf16(text):
    return text.encode("utf-16-le")


def main():
    path, version = sys.argv[1], sys.argv[2]
    stripped = "--stripped" in sys.argv[3:]
    data = open(path, "rb").read()
    faults = []

    for key in ("FileVersion", "ProductVersion"):
        at = data.find(utf16(key))
        # The value follows its key within a few bytes of padding.
        if at < 0 or data.find(utf16(version) + b"\0\0", at, at + 64) < 0:
            faults.append(f"version resource: no {key} {version}")
    for text in (
        b"<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8"
        b"</activeCodePage>",
        b"<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true"
        b"</longPathAware>",
        b"<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",
        b"<requestedExecutionLevel level=\"asInvoker\"",
    ):
        if text not in data:
            faults.append(f"manifest: missing {text.decode()}")

    if stripped:
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            faults.append("not a PE file")
        else:
            sections, _, symbols_at, symbols = struct.unpack_from("<HIII", data, pe + 6)
            if symbols:
                faults.append(f"{symbols} COFF symbols left")
            # Names longer than eight bytes stand in the string table after the symbols, as
            # "/offset" in the section header (.eh_frame is one of them).
            strings = symbols_at + 18 * symbols
            optional_size = struct.unpack_from("<H", data, pe + 20)[0]
            table = pe + 24 + optional_size
            for i in range(sections):
                name = data[table + 40 * i:table + 40 * i + 8].rstrip(b"\0")
                if name.startswith(b"/") and symbols_at:
                    at = strings + int(name[1:])
                    name = data[at:data.index(b"\0", at)]
                if name.startswith(b".debug") or name.startswith(b"/"):
                    faults.append(f"debug section {name.decode(errors='replace')} left")

    for fault in faults:
        print(fault)
    if not faults:
        print(f"{path}: version {version}, manifest" + (", stripped" if stripped else ""))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
