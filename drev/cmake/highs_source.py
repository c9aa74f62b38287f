"""Unpack the LP/MIP solver's source from the pinned highspy source release.

The highspy source distribution carries the solver's whole C++ source as a CMake
project. It is downloaded by pip by name, checked against a pinned digest and
unpacked into the build tree, so nothing of the solver is committed and a
rebuild does not download again.

The source distribution leaves out two files the project's CMake reads even
when only the library is built (the command-line program's directory and a
pkg-config template); empty stand-ins are written in their place.
"""

from __future__ import annotations

import argparse
import shutil
import tarfile
import tempfile
from pathlib import Path

import pinned_sdist

# Files absent from the source distribution that configuring the library reads.
STAND_INS = ("app/CMakeLists.txt", "highs.pc.in")


def _extract(sdist: Path, version: str, out: Path) -> None:
    if out.exists():
        shutil.rmtree(out)
    with tempfile.TemporaryDirectory(dir=out.parent) as tmp:
        with tarfile.open(sdist, "r:gz") as tar:
            if hasattr(tarfile, "data_filter"):
                tar.extractall(tmp, filter="data")
            else:
                tar.extractall(tmp)
        top = Path(tmp) / f"highspy-{version}"
        if not (top / "highs" / "interfaces" / "highs_c_api.h").exists():
            raise SystemExit(f"highs_source: {sdist.name} lacks the solver's C API")
        for name in STAND_INS:
            stand_in = top / name
            if not stand_in.exists():
                stand_in.parent.mkdir(parents=True, exist_ok=True)
                stand_in.write_text("")
        top.rename(out)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--sha256", required=True)
    parser.add_argument("--out", required=True, type=Path)
    args = parser.parse_args()
    stamp = args.out / f".highspy-{args.version}"
    if stamp.exists():
        return
    args.out.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        sdist = pinned_sdist.download("highspy", args.version, Path(tmp), "highs_source", prefer_no_isolation=True)
        pinned_sdist.check_digest(sdist, args.sha256, "highs_source")
        _extract(sdist, args.version, args.out)
    stamp.write_text(args.sha256 + "\n")


if __name__ == "__main__":
    main()
