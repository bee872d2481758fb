#!/usr/bin/env python3
"""Checks the resources of a Windows build of rangemeter as objdump shows them: the manifest as
resource 1 of type 24 (RT_MANIFEST), byte for byte the project's, and the version resource
(type 16, RT_VERSION) holding the project's version in its numbers and its texts.

usage: resources_test.py OBJDUMP EXE MANIFEST VERSION
"""
import re
import struct
import subprocess
import sys

RT_VERSION, RT_MANIFEST = 16, 24
FIXED_INFO_SIGNATURE = struct.pack("<I", 0xFEEF04BD)  # the start of VS_FIXEDFILEINFO


def resource_ids(objdump_p):
    """{resource type: [resource ids]} from objdump -p's tree of the .rsrc section, whose type,
    name and language entries are indented one step further each."""
    found, kind = {}, None
    for level, number in re.findall(r"^[0-9a-f]{3}( +)Entry: ID: 0x([0-9a-f]+)", objdump_p,
                                    re.M):
        if len(level) == 3:
            kind = int(number, 16)
            found[kind] = []
        elif len(level) == 5 and kind is not None:
            found[kind].append(int(number, 16))
    return found


def section_bytes(objdump_s):
    """The contents of the one section objdump -s dumped."""
    data = bytearray()
    for line in objdump_s.splitlines():
        match = re.match(r"^ [0-9a-f]+ ((?:[0-9a-f]{2,8} ?){1,4})", line)
        if match:
            data += bytes.fromhex(match.group(1).replace(" ", ""))
    return bytes(data)


def faults(objdump, exe, manifest, version):
    def run(*args):  # objdump's text; a section it cannot find gives none
        return subprocess.run([objdump] + list(args) + [exe], capture_output=True,
                              text=True).stdout

    ids = resource_ids(run("-p"))
    found = []
    if ids.get(RT_MANIFEST) != [1]:
        found.append("no manifest as resource 1 of type 24: %s" % ids)
    if ids.get(RT_VERSION) != [1]:
        found.append("no version resource (type 16): %s" % ids)
    rsrc = section_bytes(run("-s", "-j", ".rsrc"))
    with open(manifest, "rb") as f:
        if f.read() not in rsrc:
            found.append("the manifest in the program is not " + manifest)
    numbers = [int(part) for part in version.split(".")] + [0]
    packed = struct.pack("<4H", numbers[1], numbers[0], numbers[3], numbers[2])
    at = rsrc.find(FIXED_INFO_SIGNATURE)
    if at < 0 or rsrc[at + 8:at + 16] != packed or rsrc[at + 16:at + 24] != packed:
        found.append("the file and product version numbers are not %s" % version)
    for name, value in (("FileVersion", version), ("ProductVersion", version),
                        ("ProductName", "rangemeter"), ("OriginalFilename", "rangemeter.exe")):
        # A text entry: its name and its value, each UTF-16 ended by a zero, padded to 4 bytes.
        text = re.compile(re.escape(name.encode("utf-16-le")) + b"(?:\0\0)+" +
                          re.escape(value.encode("utf-16-le")) + b"\0\0")
        if not text.search(rsrc):
            found.append("the version resource's %s is not %s" % (name, value))
    if b"F\0i\0l\0e\0D\0e\0s\0c\0r\0i\0p\0t\0i\0o\0n\0" not in rsrc:
        found.append("the version resource has no FileDescription")
    return found


def main():
    found = faults(*sys.argv[1:])
    for fault in found:
        print("FAIL: " + fault)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
