"""Loading the engine into a model's connection: the search order and its
working-directory opt-in, loading by name, the post-load steps and the ONNX
Runtime library lookup."""

from __future__ import annotations

import subprocess
import sys
import types
from pathlib import Path

import duckdb
import pytest

from korvo_duckdb import model_connection
from korvo_duckdb.compiler import catalog_sync, drev_join_optimizer
from korvo_duckdb.model_connection import load_drev_extension
from korvo_duckdb.proxy import ConnectionProxy

FILE = "drev.duckdb_extension"
RELEASE = "build/release/extension/drev/" + FILE
DEBUG = "build/debug/extension/drev/" + FILE


class Layout:
    """A package directory, a repository root and a working directory, each with
    a quote in its name so that every LOAD tests the literal's escaping."""

    def __init__(self, root: Path, drev_path: str) -> None:
        self.drev_path = drev_path
        self.places = {
            "package": root / "pack'age" / FILE,
            "repo release": root / "rep'o" / RELEASE,
            "repo debug": root / "rep'o" / DEBUG,
            "cwd release": root / "c'wd" / RELEASE,
            "cwd debug": root / "c'wd" / DEBUG,
        }
        for path in self.places.values():
            path.parent.mkdir(parents=True, exist_ok=True)

    def plant(self, place: str, kind: str) -> None:
        path = self.places[place]
        if kind == "good":
            path.symlink_to(self.drev_path)
        elif kind == "bad":
            path.write_bytes(b"not a library")
        elif kind == "directory":
            path.mkdir()

    def path(self, place: str) -> str:
        return str(self.places[place])


@pytest.fixture
def layout(tmp_path, monkeypatch, drev_path) -> Layout:
    built = Layout(tmp_path, drev_path)
    monkeypatch.setattr(model_connection, "_package_dir", lambda: str(tmp_path / "pack'age"))
    monkeypatch.setattr(model_connection, "_repository_root", lambda: str(tmp_path / "rep'o"))
    monkeypatch.chdir(tmp_path / "c'wd")
    monkeypatch.delenv("DREV_SEARCH_WORKING_DIRECTORY", raising=False)
    return built


@pytest.fixture
def target(empty_extension_dir):
    """What the loader needs of a model: a proxy over a connection that may load
    unsigned files and finds nothing by name."""
    config = {"allow_unsigned_extensions": True, **empty_extension_dir}
    con = duckdb.connect(":memory:", config=config)
    yield types.SimpleNamespace(con=ConnectionProxy(con, None))
    con.close()


def _lines(said) -> list[str]:
    return said().splitlines()


def _error(place_path: str) -> str:
    return f"Error loading {place_path}: "


# (files planted, working-directory opt-in, expected output lines by prefix;
#  "load <place>" and "error <place>" name a candidate, "drev" the load by name)
SEARCH_CASES = [
    ("package first", {"package": "good", "repo release": "good"}, None, ["load package"]),
    (
        "bad package falls through",
        {"package": "bad", "repo release": "good"},
        None,
        ["error package", "load repo release"],
    ),
    (
        "directory passes existence test",
        {"package": "directory", "repo debug": "good"},
        None,
        ["error package", "load repo debug"],
    ),
    ("working directory ignored by default", {"cwd release": "good"}, None, ["drev"]),
    ("working directory ignored when refused", {"cwd release": "good"}, False, ["drev"]),
    ("working directory on opt-in", {"cwd release": "good"}, True, ["load cwd release"]),
    (
        "own files before working directory",
        {"cwd release": "good", "repo debug": "good"},
        True,
        ["load repo debug"],
    ),
    (
        "bad working-directory file falls through",
        {"cwd release": "bad", "cwd debug": "good"},
        True,
        ["error cwd release", "load cwd debug"],
    ),
    ("nothing anywhere", {}, True, ["drev"]),
]


@pytest.mark.parametrize(
    ("planted", "opt_in", "expected"),
    [row[1:] for row in SEARCH_CASES],
    ids=[row[0] for row in SEARCH_CASES],
)
def test_search_order(layout, target, said, planted, opt_in, expected):
    for place, kind in planted.items():
        layout.plant(place, kind)
    epoch = catalog_sync._SYNC_EPOCH.value

    loaded = load_drev_extension(target, search_working_directory=opt_in)

    prefixes = []
    for event in expected:
        if event == "drev":
            prefixes.append("Error loading drev: ")
        elif event.startswith("load "):
            prefixes.append("LOADED DREV FROM: " + layout.path(event[5:]))
        else:
            prefixes.append(_error(layout.path(event[6:])))
    lines = _lines(said)
    assert len(lines) == len(prefixes), lines
    for line, prefix in zip(lines, prefixes, strict=True):
        assert line == prefix if prefix.startswith("LOADED") else line.startswith(prefix)

    assert loaded is (expected[-1] != "drev")
    # The post-load steps run exactly when something loaded.
    assert catalog_sync._SYNC_EPOCH.value == epoch + (1 if loaded else 0)


def test_bad_working_directory_file_is_tried_under_both_spellings(layout, target, said):
    layout.plant("cwd release", "bad")
    assert load_drev_extension(target, search_working_directory=True) is False
    lines = _lines(said)
    assert [line.split(": ")[0] for line in lines] == [
        "Error loading " + layout.path("cwd release"),
        "Error loading " + layout.path("cwd release"),
        "Error loading drev",
    ]


@pytest.mark.parametrize("value", ["1", "true", "YES"])
def test_environment_variable_opts_in(layout, target, said, monkeypatch, value):
    layout.plant("cwd debug", "good")
    monkeypatch.setenv("DREV_SEARCH_WORKING_DIRECTORY", value)
    assert load_drev_extension(target) is True
    assert _lines(said) == ["LOADED DREV FROM: " + layout.path("cwd debug")]


def test_environment_opt_in_yields_to_an_explicit_refusal(layout, target, said, monkeypatch):
    layout.plant("cwd debug", "good")
    monkeypatch.setenv("DREV_SEARCH_WORKING_DIRECTORY", "1")
    assert load_drev_extension(target, search_working_directory=False) is False


def test_find_drev_extension_never_returns_a_working_directory_file(layout, monkeypatch):
    layout.plant("cwd release", "good")
    monkeypatch.setenv("DREV_SEARCH_WORKING_DIRECTORY", "1")
    assert model_connection.find_drev_extension() is None
    layout.plant("repo debug", "good")
    assert model_connection.find_drev_extension() == layout.path("repo debug")


def test_engine_installed_in_duckdb_loads_by_name_silently(layout, target, said, drev_path):
    target.con.execute(f"INSTALL '{drev_path}'").fetchall()
    said()
    epoch = catalog_sync._SYNC_EPOCH.value

    assert load_drev_extension(target) is True
    assert _lines(said) == []
    assert catalog_sync._SYNC_EPOCH.value == epoch + 1
    assert target.con.execute("SELECT drev_get_constraints()").fetchall() == [("{}",)]


class _FailingProxy(ConnectionProxy):
    """A proxy whose statements containing `marker` fail; records what it runs."""

    def __init__(self, con, marker):
        super().__init__(con, None)
        self.marker = marker
        self.statements = []

    def execute(self, query, *args):
        self.statements.append(query)
        if self.marker and self.marker in query:
            raise duckdb.InvalidInputException(f"refused {self.marker}\nsecond line")
        return super().execute(query, *args)


WARNINGS = {
    "clear": "WARNING: drev_clear_catalog() failed after loading drev: ",
    "epoch": "WARNING: invalidate_sync_epoch() failed after loading drev: ",
    "join": "WARNING: setting enable_drev_join failed after loading drev: ",
    "onnx": "WARNING: setting drev_onnxruntime_override_path failed after loading drev: ",
}
ONNX_PATH = "/opt/it's/libonnxruntime.so.1.20"


@pytest.mark.parametrize(
    "failing",
    [(), ("clear",), ("epoch",), ("join",), ("onnx",), ("clear", "epoch", "join", "onnx")],
    ids=["none", "clear", "epoch", "join", "onnx", "all"],
)
def test_post_load_steps_are_guarded_one_by_one(engine, monkeypatch, said, failing):
    engine.execute("SELECT drev_register_constraint('c', 'x > 0')").fetchall()
    proxy = _FailingProxy(engine, "drev_clear_catalog" if "clear" in failing else None)
    monkeypatch.setattr(drev_join_optimizer, "_is_drev_join_enabled", False)

    def broken(*_args):
        raise RuntimeError("broken step")

    if "epoch" in failing:
        monkeypatch.setattr(catalog_sync, "invalidate_sync_epoch", broken)
    if "join" in failing:
        monkeypatch.setattr(drev_join_optimizer, "is_drev_join_enabled", broken)
    monkeypatch.setattr(
        model_connection,
        "_resolve_onnxruntime_lib_path",
        broken if "onnx" in failing else (lambda: ONNX_PATH),
    )
    epoch = catalog_sync._SYNC_EPOCH.value

    model_connection._post_load_drev_extension(types.SimpleNamespace(con=proxy))

    def setting(name):
        return engine.execute(f"SELECT current_setting('{name}')").fetchall()[0][0]

    lines = _lines(said)
    assert len(lines) == len(failing)
    for line, step in zip(lines, failing, strict=True):
        assert line.startswith(WARNINGS[step])
    assert all("\n" not in line and line.endswith(("broken step", "second line")) for line in lines)
    constraints = engine.execute("SELECT drev_get_constraints()").fetchall()[0][0]
    assert (constraints == "{}") is ("clear" not in failing)
    assert catalog_sync._SYNC_EPOCH.value == epoch + (0 if "epoch" in failing else 1)
    assert setting("enable_drev_join") is ("join" in failing)  # the switch says false
    assert setting("drev_onnxruntime_override_path") == ("" if "onnx" in failing else ONNX_PATH)


def test_no_onnxruntime_sets_no_path(engine, monkeypatch, said):
    monkeypatch.setitem(sys.modules, "onnxruntime", None)  # import fails
    proxy = _FailingProxy(engine, None)
    model_connection._post_load_drev_extension(types.SimpleNamespace(con=proxy))
    assert _lines(said) == []
    assert not any("drev_onnxruntime_override_path" in sql for sql in proxy.statements)
    assert proxy.statements[-1] == "SET enable_drev_join = true;"


@pytest.fixture
def fake_onnxruntime(tmp_path, monkeypatch):
    """An importable ``onnxruntime`` package whose ``capi`` the test fills."""
    site = tmp_path / "site"
    capi = site / "onnxruntime" / "capi"
    capi.mkdir(parents=True)
    (site / "onnxruntime" / "__init__.py").write_text("")
    monkeypatch.syspath_prepend(str(site))
    monkeypatch.delitem(sys.modules, "onnxruntime", raising=False)
    monkeypatch.setattr(model_connection, "_PROC_MAPS", str(tmp_path / "no-maps"))
    yield capi
    sys.modules.pop("onnxruntime", None)


# (files in capi: name -> "file" or the name of a file it links to, the expected pick)
CAPI_CASES = [
    ("empty", {}, None),
    ("one file", {"libonnxruntime.so.1.20": "file"}, "libonnxruntime.so.1.20"),
    (
        "a file beats a link sorted before it",
        {"libonnxruntime.so.1": "libonnxruntime.so.1.20", "libonnxruntime.so.1.20": "file"},
        "libonnxruntime.so.1.20",
    ),
    (
        "only links: the first",
        {"libonnxruntime.so.2": "../x", "libonnxruntime.so.1": "../x"},
        "libonnxruntime.so.1",
    ),
    ("a dylib", {"libonnxruntime.1.20.dylib": "file"}, "libonnxruntime.1.20.dylib"),
    ("unrelated names", {"libonnxruntime_providers.so": "file", "other.so.1": "file"}, None),
]


@pytest.mark.parametrize(
    ("files", "expected"), [row[1:] for row in CAPI_CASES], ids=[row[0] for row in CAPI_CASES]
)
def test_onnxruntime_library_in_the_package(fake_onnxruntime, files, expected):
    for name, kind in files.items():
        if kind == "file":
            (fake_onnxruntime / name).write_bytes(b"")
        else:
            (fake_onnxruntime / name).symlink_to(kind)
    found = model_connection._resolve_onnxruntime_lib_path()
    assert found == (str(fake_onnxruntime / expected) if expected else None)


def test_onnxruntime_library_mapped_into_the_process(fake_onnxruntime, tmp_path, monkeypatch):
    (fake_onnxruntime / "libonnxruntime.so.1.20").write_bytes(b"")
    inside = fake_onnxruntime / "libonnxruntime.so.1"
    inside.symlink_to("libonnxruntime.so.1.20")
    outside = tmp_path / "libonnxruntime.so.1.9"
    outside.write_bytes(b"")
    maps = tmp_path / "maps"
    row = "7f00-7f01 r-xp 00000000 08:01 42   "
    monkeypatch.setattr(model_connection, "_PROC_MAPS", str(maps))

    maps.write_text(f"{row}{outside}\n{row}{inside}\n")
    assert model_connection._resolve_onnxruntime_lib_path() == str(inside)  # as written

    maps.write_text(f"{row}{outside}\n")  # outside the package: the capi probe decides
    assert model_connection._resolve_onnxruntime_lib_path() == str(
        fake_onnxruntime / "libonnxruntime.so.1.20"
    )


@pytest.mark.parametrize("browser_result", [True, False])
def test_browser_route_result_is_returned_and_gates_the_post_load_steps(
    monkeypatch, browser_result
):
    module = types.ModuleType("korvo_duckdb.model_connection_pyodide")
    module.load_drev_extension_pyodide = lambda model: browser_result
    monkeypatch.setitem(sys.modules, module.__name__, module)
    monkeypatch.setattr(model_connection, "_running_under_pyodide", lambda: True)
    ran = []
    monkeypatch.setattr(model_connection, "_post_load_drev_extension", ran.append)
    model = object()

    assert load_drev_extension(model) is browser_result
    assert ran == ([model] if browser_result else [])


def test_the_browser_probe_is_false_outside_the_browser():
    assert model_connection._running_under_pyodide() is False


def test_importing_and_opening_a_model_load_no_heavy_library_and_a_frame_still_comes_back():
    # a fresh interpreter, as a script starts: the package and Model() import
    # none of pandas, numpy, pyarrow and onnxruntime; the first answer does
    # (pandas, for its DataFrame), and frames still load through the model
    code = """
import contextlib, io, sys
import korvo_duckdb
from korvo_duckdb import Integer, String
with contextlib.redirect_stdout(io.StringIO()):
    model = korvo_duckdb.Model()
heavy = ("pandas", "numpy", "pyarrow", "onnxruntime")
print(sorted(name for name in heavy if name in sys.modules))
person = model.Concept("Person", identify_by={"id": Integer})
person.name = model.Property(f"{person} has {String:name}")
import pandas
rows = model.data(pandas.DataFrame({"id": [1, 2], "name": ["Ada", "Bo"]}))
model.define(person.new(id=rows.id, name=rows.name))
print(sorted(model.where(person.id > 0).select(person.name).to_df()["name"]))
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.split("\n")[:2] == ["[]", "['Ada', 'Bo']"]
