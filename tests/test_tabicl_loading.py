"""Loading the outside TabICL extension on request: the local search with its
working-directory opt-in, the community fallback, and the signature check a
downloaded extension passes before the model's connection loads it.

No test reaches the network: the download step fails unless a test replaces it.
"""

from __future__ import annotations

import types
from pathlib import Path

import duckdb
import pytest

from korvo_duckdb import model_connection
from korvo_duckdb.model_connection import load_anofox_tabfm_extension
from korvo_duckdb.proxy import ConnectionProxy

FILE = "anofox_tabfm.duckdb_extension"
BUILD = "third_party/anofox_tabfm_extension/" + FILE
FAILURE = "Error loading anofox_tabfm (needed for TabICL predictive reasoning): "
FAILURE_HINT = (
    ". Run `make anofox_tabfm` to build it, or check network access to DuckDB's "
    "community extension repository."
)
FROM_COMMUNITY = "LOADED ANOFOX_TABFM FROM: community extension repository"


@pytest.fixture(autouse=True)
def offline(monkeypatch):
    def no_network(con):
        raise duckdb.IOException("network is off in tests")

    monkeypatch.setattr(model_connection, "_install_from_repository", no_network)
    monkeypatch.delenv("DREV_SEARCH_WORKING_DIRECTORY", raising=False)


class ScriptedProxy(ConnectionProxy):
    """A proxy that records every statement and answers those in `accepted`
    itself, as if an extension had loaded; the rest run on DuckDB."""

    def __init__(self, con) -> None:
        super().__init__(con, None)
        self.accepted: set[str] = set()
        self.statements: list[str] = []

    def execute(self, query, *args):
        self.statements.append(query)
        if query in self.accepted:
            return types.SimpleNamespace(fetchall=list)
        return super().execute(query, *args)


@pytest.fixture
def target(empty_extension_dir):
    config = {"allow_unsigned_extensions": True, **empty_extension_dir}
    con = duckdb.connect(":memory:", config=config)
    yield types.SimpleNamespace(con=ScriptedProxy(con))
    con.close()


def _load_statement(path: str) -> str:
    return "LOAD '" + path.replace("'", "''") + "';"


class Layout:
    """Package directory, repository root and working directory, each with a
    quote in its name so that every LOAD tests the literal's escaping."""

    def __init__(self, root: Path, proxy: ScriptedProxy) -> None:
        self.proxy = proxy
        self.places = {
            "package": root / "pack'age" / FILE,
            "repo": root / "rep'o" / BUILD,
            "cwd": root / "c'wd" / BUILD,
        }
        for path in self.places.values():
            path.parent.mkdir(parents=True, exist_ok=True)

    def plant(self, place: str, kind: str) -> None:
        path = self.places[place]
        path.write_bytes(b"not a library")
        if kind == "good":
            self.proxy.accepted.add(_load_statement(str(path)))

    def path(self, place: str) -> str:
        return str(self.places[place])


@pytest.fixture
def layout(tmp_path, monkeypatch, target) -> Layout:
    built = Layout(tmp_path, target.con)
    monkeypatch.setattr(model_connection, "_package_dir", lambda: str(tmp_path / "pack'age"))
    monkeypatch.setattr(model_connection, "_repository_root", lambda: str(tmp_path / "rep'o"))
    monkeypatch.chdir(tmp_path / "c'wd")
    return built


# (files planted, working-directory opt-in, community download works, output lines:
#  "load <place>" and "error <place>" name a local candidate, "community" the
#  fallback's success line, "failure" its one failure line)
SEARCH_CASES = [
    ("package first", {"package": "good", "repo": "good"}, None, False, ["load package"]),
    (
        "bad package falls through to the repository",
        {"package": "bad", "repo": "good"},
        None,
        False,
        ["error package", "load repo"],
    ),
    ("working directory ignored by default", {"cwd": "good"}, None, False, ["failure"]),
    ("working directory ignored when refused", {"cwd": "good"}, False, True, ["community"]),
    ("working directory on opt-in", {"cwd": "good"}, True, False, ["load cwd"]),
    ("working directory on the environment's opt-in", {"cwd": "good"}, "env", False, ["load cwd"]),
    (
        "own files before the working directory",
        {"cwd": "good", "repo": "good"},
        True,
        False,
        ["load repo"],
    ),
    (
        "bad working-directory file, tried under both spellings",
        {"cwd": "bad"},
        True,
        True,
        ["error cwd", "error cwd", "community"],
    ),
    ("bad local build, community works", {"repo": "bad"}, None, True, ["error repo", "community"]),
    ("nothing local, no network", {}, None, False, ["failure"]),
]


@pytest.mark.parametrize(
    ("planted", "opt_in", "community", "expected"),
    [row[1:] for row in SEARCH_CASES],
    ids=[row[0] for row in SEARCH_CASES],
)
def test_search_and_fallback(
    layout, target, monkeypatch, said, planted, opt_in, community, expected
):
    for place, kind in planted.items():
        layout.plant(place, kind)
    if opt_in == "env":
        monkeypatch.setenv("DREV_SEARCH_WORKING_DIRECTORY", "1")
        opt_in = None
    if community:
        monkeypatch.setattr(model_connection, "_install_checked", lambda model: None)
        target.con.accepted.add("LOAD anofox_tabfm;")

    loaded = load_anofox_tabfm_extension(target, search_working_directory=opt_in)

    lines = said().splitlines()
    assert len(lines) == len(expected), lines
    for line, event in zip(lines, expected, strict=True):
        kind, _, place = event.partition(" ")
        if kind == "load":
            assert line == "LOADED ANOFOX_TABFM FROM: " + layout.path(place)
        elif kind == "error":
            assert line.startswith(f"Error loading {layout.path(place)}: ")
            assert "Parser Error" not in line  # the quote in the path was escaped
        elif kind == "community":
            assert line == FROM_COMMUNITY
        else:
            assert line == FAILURE + "network is off in tests" + FAILURE_HINT
    assert loaded is (expected[-1] != "failure")
    reached_by_name = "LOAD anofox_tabfm;" in target.con.statements
    assert reached_by_name is expected[-1].startswith("community")


def _native_platform_dir(extension_dir: str) -> Path:
    con = duckdb.connect()
    try:
        version = con.execute("PRAGMA version").fetchall()[0][0]
        platform = con.execute("PRAGMA platform").fetchall()[0][0]
    finally:
        con.close()
    return Path(extension_dir) / version / platform


def test_an_unsigned_download_never_reaches_the_model_connection(
    layout, target, monkeypatch, said, drev_path, empty_extension_dir
):
    # The "download" is a native library without DuckDB's signature; the model's
    # own connection accepts unsigned files, so only the separate check stops it.
    def download(con):
        directory = _native_platform_dir(empty_extension_dir["extension_directory"])
        directory.mkdir(parents=True)
        (directory / FILE).write_bytes(Path(drev_path).read_bytes())

    monkeypatch.setattr(model_connection, "_install_from_repository", download)

    assert load_anofox_tabfm_extension(target) is False

    [line] = said().splitlines()
    assert line.startswith(FAILURE) and line.endswith(FAILURE_HINT)
    assert "signature" in line
    assert "LOAD anofox_tabfm;" not in target.con.statements


@pytest.mark.parametrize("community_allowed", [True, False])
def test_the_checking_connection_takes_the_model_s_extension_settings(
    tmp_path, monkeypatch, said, community_allowed
):
    config = {
        "allow_unsigned_extensions": True,
        "extension_directory": str(tmp_path / "extensions"),
        "home_directory": str(tmp_path / "home"),
    }
    if not community_allowed:
        config["allow_community_extensions"] = False
    names = (
        "extension_directory",
        "home_directory",
        "allow_unsigned_extensions",
        "allow_community_extensions",
    )
    seen = {}

    def download(con):
        for name in names:
            seen[name] = con.execute(f"SELECT current_setting('{name}')").fetchall()[0][0]
        raise duckdb.IOException("network is off in tests")

    monkeypatch.setattr(model_connection, "_install_from_repository", download)
    con = duckdb.connect(":memory:", config=config)
    try:
        model = types.SimpleNamespace(con=ConnectionProxy(con, None))
        assert load_anofox_tabfm_extension(model) is False
    finally:
        con.close()

    assert seen == {
        "extension_directory": config["extension_directory"],
        "home_directory": config["home_directory"],
        "allow_unsigned_extensions": False,
        "allow_community_extensions": community_allowed,
    }
