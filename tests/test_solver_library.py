"""The LP/MIP solver's library as the engine finds it: beside the extension file
by default, or where the setting drev_highs_library_path points (a file or its
directory); drev_has_highs() answers whether it loads."""

from __future__ import annotations

import shutil
from pathlib import Path

import duckdb
import pytest

from korvo_duckdb.model_connection import load_sql

LIBRARY_NAME = "libhighs.so.1"


def _has_highs(engine: duckdb.DuckDBPyConnection) -> bool:
    return engine.execute("SELECT drev_has_highs()").fetchone()[0]


def test_library_ships_beside_the_extension(engine, drev_path: str) -> None:
    beside = Path(drev_path).parent / LIBRARY_NAME
    assert beside.is_file(), f"the package build put no solver library at {beside}"
    assert _has_highs(engine) is True


@pytest.mark.parametrize(
    ("setting", "expected"),
    [
        ("beside", True),
        ("directory", True),
        ("/nonexistent/drev/libhighs.so.1", False),
        ("not-a-library", False),
        ("", True),
    ],
)
def test_setting_chooses_the_library(
    engine, drev_path: str, tmp_path: Path, setting, expected
) -> None:
    directory = Path(drev_path).parent
    if setting == "not-a-library":
        bogus = tmp_path / LIBRARY_NAME
        bogus.write_text("not a shared library")
        setting = str(tmp_path)
    value = {"beside": str(directory / LIBRARY_NAME), "directory": str(directory)}.get(
        setting, setting
    )
    engine.execute("SET drev_highs_library_path = ?", [value])
    assert (
        engine.execute("SELECT current_setting('drev_highs_library_path')").fetchone()[0] == value
    )
    assert _has_highs(engine) is expected
    engine.execute("RESET drev_highs_library_path")
    assert _has_highs(engine) is True


def test_answer_is_per_row_and_per_connection(engine, other_engine) -> None:
    other_engine.execute("SET drev_highs_library_path = '/nonexistent'")
    rows = engine.execute("SELECT drev_has_highs() FROM range(3000)").fetchall()
    assert rows == [(True,)] * 3000
    assert _has_highs(other_engine) is False


def test_engine_loads_without_the_library(drev_path: str, tmp_path: Path) -> None:
    alone = tmp_path / Path(drev_path).name
    shutil.copyfile(drev_path, alone)
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": True})
    try:
        con.execute(load_sql(str(alone)))
        assert _has_highs(con) is False
        con.execute("SET drev_highs_library_path = ?", [str(Path(drev_path).parent)])
        assert _has_highs(con) is True
    finally:
        con.close()
