"""Loading the engine inside the browser interpreter, against a stand-in of the
interpreter's bridge modules.

The stand-in makes the native run look like the browser: `pyodide_js` is
importable, so `load_drev_extension` takes the browser route; the extension
directory's version and platform are the native DuckDB's, so the route's
``LOAD drev;`` by name loads the real engine from the copy it made.
"""

from __future__ import annotations

import os
import sys
import types
from pathlib import Path

import duckdb
import pytest

from korvo_duckdb import model_connection_pyodide as browser
from korvo_duckdb.compiler import catalog_sync
from korvo_duckdb.model_connection import load_drev_extension
from korvo_duckdb.proxy import ConnectionProxy

DUCKDB_KEY = "/lib/python3.12/site-packages/duckdb/_duckdb.cpython-312-wasm32-emscripten.so"
NUMPY_KEY = "/lib/python3.12/site-packages/numpy/_core/_multiarray_umath.so"
WASM = "drev.duckdb_extension.wasm"


class FakeLibraries:
    """Emscripten's ``LDSO.loadedLibsByName``: entries reached by key as attributes."""

    def __init__(self, entries: dict[str, bool]) -> None:
        self._entries = {
            key: types.SimpleNamespace(global_=is_global) for key, is_global in entries.items()
        }

    def object_keys(self) -> list[str]:
        return list(self._entries)

    def __getattr__(self, name: str):
        try:
            return self.__dict__["_entries"][name]
        except KeyError:
            raise AttributeError(name) from None


class FakeBridge:
    """The bridge modules, recording what the promotion asks of them."""

    def __init__(self, monkeypatch) -> None:
        self.promoted: list = []
        self.from_entries = object()
        self.emscripten = types.SimpleNamespace(
            LDSO=types.SimpleNamespace(loadedLibsByName=None),
            loadDynamicLibrary=self._load_dynamic_library,
        )
        self.set_libraries({NUMPY_KEY: True, DUCKDB_KEY: False})

        pyodide_js = types.ModuleType("pyodide_js")
        pyodide_js._module = self.emscripten
        js = types.ModuleType("js")
        js.Object = types.SimpleNamespace(fromEntries=self.from_entries)
        pyodide = types.ModuleType("pyodide")
        ffi = types.ModuleType("pyodide.ffi")
        ffi.to_js = lambda value, dict_converter=None: ("js", value, dict_converter)
        pyodide.ffi = ffi
        for module in (pyodide_js, js, pyodide, ffi):
            monkeypatch.setitem(sys.modules, module.__name__, module)

    def set_libraries(self, entries: dict[str, bool]) -> None:
        self.emscripten.LDSO.loadedLibsByName = FakeLibraries(entries)

    def _load_dynamic_library(self, key, options) -> None:
        self.promoted.append((key, options))
        getattr(self.emscripten.LDSO.loadedLibsByName, key).global_ = True


@pytest.fixture
def bridge(monkeypatch) -> FakeBridge:
    return FakeBridge(monkeypatch)


class Places:
    """Two search-path entries, the working directory and a home directory."""

    def __init__(self, root: Path) -> None:
        self.first = root / "site-a"
        self.second = root / "site-b"
        self.cwd = root / "work"
        self.home = root / "home"
        for directory in (self.first, self.second, self.cwd, self.home):
            directory.mkdir()
        self.files = {
            "first": self.first / WASM,
            "first package": self.first / "korvo_duckdb" / WASM,
            "second": self.second / WASM,
            "build output": self.cwd / browser.WASM_BUILD_PATH,
            "working directory": self.cwd / WASM,
        }

    def plant(self, place: str, content: bytes | str) -> Path:
        path = self.files[place]
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, str):
            path.symlink_to(content)
        else:
            path.write_bytes(content)
        return path


def _native_extension_dir() -> tuple[str, str]:
    con = duckdb.connect()
    try:
        version = con.execute("PRAGMA version").fetchall()[0][0]
        platform = con.execute("PRAGMA platform").fetchall()[0][0]
    finally:
        con.close()
    return version, platform


@pytest.fixture
def places(tmp_path, monkeypatch) -> Places:
    built = Places(tmp_path)
    monkeypatch.setattr(sys, "path", ["", str(built.first), str(built.second)])
    monkeypatch.chdir(built.cwd)
    monkeypatch.setenv("HOME", str(built.home))
    version, platform = _native_extension_dir()
    monkeypatch.setattr(browser, "_DUCKDB_VERSION", version)
    monkeypatch.setattr(browser, "_PLATFORM_TAG", platform)
    built.extensions_dir = built.home / ".duckdb" / "extensions" / version / platform
    built.installed = built.extensions_dir / "drev.duckdb_extension"
    return built


class RecordingProxy(ConnectionProxy):
    def __init__(self, con) -> None:
        super().__init__(con, None)
        self.statements: list[str] = []

    def execute(self, query, *args):
        self.statements.append(query)
        return super().execute(query, *args)


@pytest.fixture
def target():
    """What the loader needs of a model, on a connection that may load unsigned files."""
    connections = []

    def make():
        con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": True})
        connections.append(con)
        return types.SimpleNamespace(con=RecordingProxy(con))

    yield make
    for con in connections:
        con.close()


def _lines(said) -> list[str]:
    return said().splitlines()


# (loaded libraries: key -> already global, the key expected to be promoted)
PROMOTION_CASES = [
    ("DuckDB's module among others", {NUMPY_KEY: True, DUCKDB_KEY: False}, DUCKDB_KEY),
    ("first of two matching keys", {"/a/x_duckdb.so": False, DUCKDB_KEY: False}, "/a/x_duckdb.so"),
    ("already global", {NUMPY_KEY: False, DUCKDB_KEY: True}, None),
]


@pytest.mark.parametrize(
    ("entries", "expected"),
    [row[1:] for row in PROMOTION_CASES],
    ids=[row[0] for row in PROMOTION_CASES],
)
def test_promotion(bridge, entries, expected):
    bridge.set_libraries(entries)
    browser._promote_duckdb_module_to_global()
    if expected is None:
        assert bridge.promoted == []
    else:
        options = ("js", {"global": True, "nodelete": True}, bridge.from_entries)
        assert bridge.promoted == [(expected, options)]


def test_missing_duckdb_module_stops_the_route_before_anything_else(
    bridge, places, target, drev_path
):
    bridge.set_libraries({NUMPY_KEY: False, "/lib/duckdb.so": False})
    places.plant("first", drev_path)
    model = target()

    with pytest.raises(RuntimeError) as raised:
        load_drev_extension(model)

    assert str(raised.value) == (
        "could not find _duckdb's own module in Pyodide's LDSO.loadedLibsByName -- "
        "was `import duckdb` done before constructing this Model?"
    )
    assert not (places.home / ".duckdb").exists()
    assert model.con.statements == []


# (files planted, the one expected to be found)
LOCATING_CASES = [
    ("search path before build output", ["first", "second", "build output"], "first"),
    ("the entry itself before its package dir", ["first package", "first"], "first"),
    ("an earlier entry's package dir first", ["first package", "second"], "first package"),
    ("a later entry", ["second", "build output"], "second"),
    ("build output last", ["build output"], "build output"),
    ("an empty entry adds no candidate", ["working directory"], None),
    ("nothing", [], None),
]


@pytest.mark.parametrize(
    ("planted", "expected"),
    [row[1:] for row in LOCATING_CASES],
    ids=[row[0] for row in LOCATING_CASES],
)
def test_locating_the_build(places, planted, expected):
    for place in planted:
        places.plant(place, b"wasm")
    found = browser._find_bundled_extension_wasm()
    assert found == (str(places.files[expected]) if expected else None)


def test_build_is_copied_loaded_by_name_and_set_up(bridge, places, target, drev_path, said):
    source = places.plant("second", drev_path)
    epoch = catalog_sync._SYNC_EPOCH.value

    first = target()
    assert load_drev_extension(first) is True

    assert places.installed.read_bytes() == source.read_bytes()
    assert os.listdir(places.extensions_dir) == ["drev.duckdb_extension"]
    assert _lines(said) == [f"LOADED DREV FROM: {places.installed}"]
    assert first.con.statements[0] == "LOAD drev;"
    assert catalog_sync._SYNC_EPOCH.value == epoch + 1  # the shared post-load steps ran
    assert first.con.execute("SELECT drev_get_constraints()").fetchall() == [("{}",)]
    assert [key for key, _ in bridge.promoted] == [DUCKDB_KEY]

    # A second model in the same process: promoted already, the copy reused.
    copied = places.installed.stat()
    second = target()
    assert load_drev_extension(second) is True
    assert places.installed.stat().st_mtime_ns == copied.st_mtime_ns
    assert len(bridge.promoted) == 1


# (bytes already at the destination, the build on the search path, loaded)
EXISTING_COPY_CASES = [
    ("a stale good copy is loaded as it is", "drev", b"changed build", True),
    ("a broken copy is not replaced", b"broken", "drev", False),
]


@pytest.mark.parametrize(
    ("existing", "build", "loads"),
    [row[1:] for row in EXISTING_COPY_CASES],
    ids=[row[0] for row in EXISTING_COPY_CASES],
)
def test_an_existing_copy_is_left_untouched(
    bridge, places, target, drev_path, said, existing, build, loads
):
    def content(value):
        return Path(drev_path).read_bytes() if value == "drev" else value

    places.extensions_dir.mkdir(parents=True)
    places.installed.write_bytes(content(existing))
    places.plant("first", content(build))
    epoch = catalog_sync._SYNC_EPOCH.value

    assert load_drev_extension(target()) is loads

    assert places.installed.read_bytes() == content(existing)
    lines = _lines(said)
    assert len(lines) == 1
    if loads:
        assert lines[0] == f"LOADED DREV FROM: {places.installed}"
    else:
        assert lines[0].startswith("Error loading drev: ")
    assert catalog_sync._SYNC_EPOCH.value == epoch + (1 if loads else 0)


def test_no_build_found(bridge, places, target, said):
    model = target()
    epoch = catalog_sync._SYNC_EPOCH.value

    assert load_drev_extension(model) is False

    assert _lines(said) == [
        "Error loading drev: could not find drev.duckdb_extension.wasm on sys.path"
    ]
    assert not (places.home / ".duckdb").exists()
    assert model.con.statements == []
    assert catalog_sync._SYNC_EPOCH.value == epoch


def test_an_interrupted_copy_leaves_nothing_behind(bridge, places, target, drev_path, monkeypatch):
    places.plant("first", drev_path)

    def interrupted(source, dest):
        raise OSError("no space left on device")

    with monkeypatch.context() as patch:
        patch.setattr(browser.os, "replace", interrupted)
        with pytest.raises(OSError, match="no space left"):
            load_drev_extension(target())
    assert os.listdir(places.extensions_dir) == []

    # The next attempt copies afresh instead of loading a truncated file.
    assert load_drev_extension(target()) is True
