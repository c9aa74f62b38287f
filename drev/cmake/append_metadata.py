"""Append DuckDB's extension metadata footer to a built shared library.

DuckDB reads the last 512 bytes of an extension file: eight 32-byte fields
(written last field first) followed by a 256-byte signature. An unsigned
extension carries zeros there, so only connections that allow unsigned
extensions accept the file. The leading custom-section header keeps the same
layout valid for WebAssembly builds.
"""

from __future__ import annotations

import argparse
from pathlib import Path

MAGIC = "4"
FIELD = 32


def _field(text: str) -> bytes:
    raw = text.encode("ascii")
    if len(raw) > FIELD:
        raise SystemExit(f"append_metadata: field {text!r} is longer than {FIELD} bytes")
    return raw + b"\x00" * (FIELD - len(raw))


def footer(platform: str, capi_version: str, extension_version: str) -> bytes:
    header = bytes([0, 147, 4, 16]) + b"duckdb_signature" + bytes([128, 4])
    fields = [
        "", "", "",  # unused
        "C_STRUCT",  # ABI: the stable C extension API
        extension_version,
        capi_version,  # for C_STRUCT the minimum C API version the extension needs
        platform,
        MAGIC,
    ]
    return header + b"".join(_field(f) for f in fields) + b"\x00" * 256


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--input", required=True, type=Path)
    parser.add_argument("--output", required=True, type=Path)
    parser.add_argument("--platform", required=True)
    parser.add_argument("--capi-version", required=True)
    parser.add_argument("--extension-version", required=True)
    args = parser.parse_args()
    data = args.input.read_bytes()
    args.output.parent.mkdir(parents=True, exist_ok=True)
    tmp = args.output.with_suffix(".tmp")
    tmp.write_bytes(data + footer(args.platform, args.capi_version, args.extension_version))
    tmp.replace(args.output)


if __name__ == "__main__":
    main()
