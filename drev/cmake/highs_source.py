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
import hashlib
import shutil
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

# Files absent from the source distribution that configuring the library reads.
STAND_INS = ("app/CMakeLists.txt", "highs.pc.in")


def _download_sdist(version: str, into: Path) -> Path:
    base = [
        sys.executable,
        "-m",
        "pip",
        "download",
        "--quiet",
        "--no-deps",
        "--disable-pip-version-check",
        "--no-binary",
        "highspy",
        f"highspy=={version}",
        "-d",
        str(into),
    ]
    # pip reads the sdist's metadata through its build backend: the running
    # interpreter's scikit-build-core when it has one (no download of build
    # requirements), else an isolated environment.
    done = subprocess.run([*base, "--no-build-isolation"], check=False, capture_output=True)
    if done.returncode != 0:
        subprocess.run(base, check=True)
    found = sorted(into.glob(f"highspy-{version}.tar.gz"))
    if not found:
        raise SystemExit(f"highs_source: pip did not produce highspy-{version}.tar.gz")
    return found[0]


def _check_digest(path: Path, expected: str) -> None:
    digest = hashlib.sha256(path.read_bytes()).hexdigest()
    if digest != expected:
        raise SystemExit(f"highs_source: {path.name} has sha256 {digest}, expected {expected}")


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
        sdist = _download_sdist(args.version, Path(tmp))
        _check_digest(sdist, args.sha256)
        _extract(sdist, args.version, args.out)
    stamp.write_text(args.sha256 + "\n")


if __name__ == "__main__":
    main()
