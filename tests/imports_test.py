#!/usr/bin/env python3
"""Checks what a Windows build of rangemeter imports: only system DLLs (the GCC runtime is linked
in), and the C runtime's own vprintf, which writes each reading to a console in one piece.

usage: imports_test.py OBJDUMP EXE
"""
import string
import subprocess
import sys

SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "msvcrt.dll"}


def read_imports(objdump, exe):
    """{dll name in lower case: set of imported names}, read from objdump -p: each DLL's names are
    the lines "vma hint name" (binutils 2.43 and later: "vma ordinal hint name") after its
    "DLL Name:" line, up to the first blank line."""
    text = subprocess.run([objdump, "-p", exe], check=True, capture_output=True, text=True).stdout
    imports, dll = {}, None
    for line in text.splitlines():
        words = line.split()
        if line.strip().startswith("DLL Name:"):
            dll = words[-1].lower()
            imports[dll] = set()
        elif not words:
            dll = None
        elif dll and len(words) in (3, 4) and all(c in string.hexdigits for c in words[0]):
            imports[dll].add(words[-1])
    return imports


def main():
    objdump, exe = sys.argv[1:]
    imports = read_imports(objdump, exe)
    failures = []
    others = sorted(set(imports) - SYSTEM_DLLS)
    if others:
        failures.append("needs DLLs that Windows does not ship: %s" % " ".join(others))
    for name in ("vprintf", "_kbhit", "_getch"):
        if name not in imports.get("msvcrt.dll", set()):
            failures.append("does not import %s from msvcrt.dll" % name)
    for dll, names in sorted(imports.items()):
        print("%s: %s" % (dll, " ".join(sorted(names))))
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
