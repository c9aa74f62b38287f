"""A pinned source release fetched from the package registry and checked by digest.

The build takes DuckDB's headers and the solver's source from source
distributions that pip downloads by name; both fetchers go through here.
"""

from __future__ import annotations

import hashlib
import subprocess
import sys
from pathlib import Path


def download(package: str, version: str, into: Path, tool: str, *, prefer_no_isolation: bool = False) -> Path:
    """The sdist of `package`==`version`, downloaded into `into`.

    With `prefer_no_isolation`, pip first reads the sdist's metadata through the
    running interpreter's build backend (no download of build requirements) and
    falls back to an isolated environment.
    """
    base = [
        sys.executable, "-m", "pip", "download", "--quiet", "--no-deps", "--disable-pip-version-check",
        "--no-binary", package, f"{package}=={version}", "-d", str(into),
    ]  # fmt: skip
    if prefer_no_isolation:
        done = subprocess.run([*base, "--no-build-isolation"], check=False, capture_output=True)
        if done.returncode != 0:
            subprocess.run(base, check=True)
    else:
        subprocess.run(base, check=True)
    found = sorted(into.glob(f"{package}-{version}.tar.gz"))
    if not found:
        raise SystemExit(f"{tool}: pip did not produce {package}-{version}.tar.gz")
    return found[0]


def check_digest(path: Path, expected: str, tool: str) -> None:
    digest = hashlib.sha256(path.read_bytes()).hexdigest()
    if digest != expected:
        raise SystemExit(f"{tool}: {path.name} has sha256 {digest}, expected {expected}")
