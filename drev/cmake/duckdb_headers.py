"""Fetch duckdb.h and duckdb_extension.h from the pinned DuckDB source release.

The headers are taken from the source distribution that pip downloads by name,
checked against a pinned digest, and cached in the build tree, so nothing from
DuckDB is committed and a rebuild does not download again.
"""

from __future__ import annotations

import argparse
import hashlib
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

HEADERS = ("duckdb.h", "duckdb_extension.h")


def _download_sdist(version: str, into: Path) -> Path:
    cmd = [
        sys.executable, "-m", "pip", "download", "--quiet", "--no-deps",
        "--no-binary", "duckdb", f"duckdb=={version}", "-d", str(into),
    ]
    subprocess.run(cmd, check=True)
    found = sorted(into.glob(f"duckdb-{version}.tar.gz"))
    if not found:
        raise SystemExit(f"duckdb_headers: pip did not produce duckdb-{version}.tar.gz")
    return found[0]


def _check_digest(path: Path, expected: str) -> None:
    digest = hashlib.sha256(path.read_bytes()).hexdigest()
    if digest != expected:
        raise SystemExit(f"duckdb_headers: {path.name} has sha256 {digest}, expected {expected}")


def _extract_headers(sdist: Path, out: Path) -> None:
    wanted = {f"src/include/{name}": name for name in HEADERS}
    out.mkdir(parents=True, exist_ok=True)
    got = set()
    with tarfile.open(sdist, "r:gz") as tar:
        for member in tar:
            for suffix, name in wanted.items():
                if member.isfile() and member.name.endswith("external/duckdb/" + suffix):
                    data = tar.extractfile(member).read()
                    (out / name).write_bytes(data)
                    got.add(name)
    missing = set(HEADERS) - got
    if missing:
        raise SystemExit(f"duckdb_headers: {sdist.name} lacks {sorted(missing)}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--sha256", required=True)
    parser.add_argument("--out", required=True, type=Path)
    args = parser.parse_args()
    stamp = args.out / f".duckdb-{args.version}"
    if stamp.exists() and all((args.out / h).exists() for h in HEADERS):
        return
    with tempfile.TemporaryDirectory() as tmp:
        sdist = _download_sdist(args.version, Path(tmp))
        _check_digest(sdist, args.sha256)
        _extract_headers(sdist, args.out)
    stamp.write_text(args.sha256 + "\n")


if __name__ == "__main__":
    main()
