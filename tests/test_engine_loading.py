"""Loading the engine: an unsigned extension with DuckDB's footer, settings, and
the engine's own connection letting go of the database."""

from __future__ import annotations

import os
import subprocess
import sys
import time

import duckdb
import pytest

from korvo_duckdb.model_connection import load_sql


def test_unsigned_file_is_refused_without_the_opt_in(drev_path):
    con = duckdb.connect(":memory:")
    with pytest.raises(duckdb.Error, match="signature"):
        con.execute(load_sql(drev_path))


def test_footer_names_platform_and_abi(drev_path):
    with open(drev_path, "rb") as f:
        f.seek(-512, os.SEEK_END)
        footer = f.read(512)
    fields = [footer[i * 32 : (i + 1) * 32].rstrip(b"\0").decode() for i in range(8)][::-1]
    platform = duckdb.connect().execute("PRAGMA platform").fetchall()[0][0]
    assert fields[0] == "4"  # magic
    assert fields[1] == platform
    assert fields[2].startswith("v1.")  # minimum C API version
    assert fields[4] == "C_STRUCT"
    assert footer[256:] == b"\0" * 256  # unsigned


SETTINGS = [
    ("enable_drev_join", True, False),
    ("drev_no_asserted_key_elimination", False, True),
    ("drev_onnxruntime_override_path", "", "/opt/it's/libonnxruntime.so"),
]


@pytest.mark.parametrize(("name", "default", "changed"), SETTINGS)
def test_settings_have_defaults_and_can_be_set_and_reset(engine, name, default, changed):
    def current():
        return engine.execute(f"SELECT current_setting('{name}')").fetchall()[0][0]

    assert current() == default
    literal = (
        "'" + changed.replace("'", "''") + "'" if isinstance(changed, str) else str(changed).lower()
    )
    engine.execute(f"SET {name} = {literal}")
    assert current() == changed
    engine.execute(f"RESET {name}")
    assert current() == default


def test_loading_twice_keeps_one_catalog(engine, drev_path):
    engine.execute("SELECT drev_register_constraint('c', 'x > 0')").fetchall()
    engine.execute(load_sql(drev_path))
    assert engine.execute("SELECT drev_get_constraints()").fetchall()[0][0] == '{"c":"x > 0"}'


def _thread_count() -> int:
    return len(os.listdir("/proc/self/task"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
def test_closed_databases_are_released(drev_path, tmp_path):
    """The engine's own connection must not keep a closed database alive."""
    path = str(tmp_path / "model.db")
    con = duckdb.connect(path, config={"allow_unsigned_extensions": True})
    con.execute(load_sql(drev_path))
    con.execute("CREATE TABLE t (a INTEGER)")
    con.close()
    script = f"import duckdb; duckdb.connect({path!r}).execute('SELECT * FROM t').fetchall()"
    deadline = time.monotonic() + 5
    while True:
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
        if done.returncode == 0 or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert done.returncode == 0, done.stderr

    before = _thread_count()
    for _ in range(10):
        con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": True})
        con.execute(load_sql(drev_path))
        con.close()
    deadline = time.monotonic() + 5
    while _thread_count() > before + 2 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert _thread_count() <= before + 2


def test_open_database_keeps_its_engine_connection(engine):
    time.sleep(0.3)  # several rounds of the watcher
    engine.execute("CREATE TABLE p (id INTEGER PRIMARY KEY)")
    engine.execute("CREATE TABLE c (pid INTEGER)")
    assert engine.execute("SELECT drev_register_fk('c', 'pid', 'p', 'id')").fetchall() == [(True,)]


class _Installed:
    """A distribution record as importlib.metadata gives one: its files, or a link to a tree."""

    def __init__(self, site: str, direct_url: str | None = None) -> None:
        self.site, self.direct_url = site, direct_url

    def locate_file(self, name: str) -> str:
        return os.path.join(self.site, name)

    def read_text(self, name: str) -> str | None:
        return self.direct_url if name == "direct_url.json" else None


def test_a_source_tree_shadowing_the_installed_package_is_named(tmp_path, monkeypatch):
    import importlib.metadata
    import json

    import korvo_duckdb.model_connection as connection
    from korvo_duckdb import Model

    here = os.path.dirname(os.path.abspath(connection.__file__))
    site, tree = tmp_path / "site", tmp_path / "tree"
    for root in (site, tree):
        (root / "korvo_duckdb").mkdir(parents=True)
        (root / "korvo_duckdb" / "__init__.py").write_text("")
    # an editable install's site-packages folder holds only the engine: not a package
    (tmp_path / "korvo_duckdb").mkdir()
    editable = json.dumps({"url": f"file://{tree}", "dir_info": {"editable": True}})
    for installed, at in (
        (_Installed(str(site)), site),
        (_Installed(str(tmp_path), editable), tree),
    ):
        monkeypatch.setattr(importlib.metadata, "distribution", lambda name, d=installed: d)
        note = connection.shadowing_note()
        assert note.startswith(f"this korvo_duckdb is the source tree at {here}; ")
        assert f"the installed package is at {at / 'korvo_duckdb'}." in note
    # the package itself installed: nothing shadows it
    monkeypatch.setattr(
        importlib.metadata, "distribution", lambda name: _Installed(os.path.dirname(here))
    )
    assert connection.shadowing_note() is None
    # and a model that finds no engine says so first
    monkeypatch.setattr(importlib.metadata, "distribution", lambda name: _Installed(str(site)))
    monkeypatch.setattr("korvo_duckdb.model.load_drev_extension", lambda model: False)
    with pytest.raises(
        RuntimeError, match=r"^this korvo_duckdb is the source tree at .*drev extension"
    ):
        Model()
