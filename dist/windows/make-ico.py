#!/usr/bin/env python3
"""Makes app.ico, the program's icon file, from the panel's two pictures (each kept as PNG inside).

Run from this folder after a picture changes: python3 make-ico.py
"""
import struct
from pathlib import Path

public = Path(__file__).resolve().parents[2] / "public"
images = [(public / "favicon-32.png").read_bytes(), (public / "favicon.png").read_bytes()]

def side(png, at):
    v = struct.unpack(">I", png[at:at + 4])[0]
    return 0 if v >= 256 else v

out = struct.pack("<HHH", 0, 1, len(images))
offset = 6 + 16 * len(images)
for png in images:
    out += struct.pack("<BBBBHHII", side(png, 16), side(png, 20), 0, 0, 1, 32, len(png), offset)
    offset += len(png)
out += b"".join(images)
Path(__file__).with_name("app.ico").write_bytes(out)
