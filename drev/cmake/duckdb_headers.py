"""Fetch duckdb.h and duckdb_extension.h from the pinned DuckDB source release.

The headers are taken from the source distribution that pip downloads by name,
checked against a pinned digest, and cached in the build tree, so nothing from
DuckDB is committed and a rebuild does not download again.
"""

from __future__ import annotations

import argparse
import tarfile
import tempfile
from pathlib import Path

import pinned_sdist

HEADERS = ("duckdb.h", "duckdb_extension.h")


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
        sdist = pinned_sdist.download("duckdb", args.version, Path(tmp), "duckdb_headers")
        pinned_sdist.check_digest(sdist, args.sha256, "duckdb_headers")
        _extract_headers(sdist, args.out)
    stamp.write_text(args.sha256 + "\n")


if __name__ == "__main__":
    main()
