"""The std package: its modules and names, std.paths, std.re, and what the package root publishes."""

from __future__ import annotations

import importlib
import subprocess
import sys

import korvo_duckdb
import korvo_duckdb.std as std
from korvo_duckdb.std import paths, regex

# The package binds the function `path` over its submodule of that name.
path_module = importlib.import_module("korvo_duckdb.path")

STD_ALL = [
    "paths", "strings", "math", "datetime", "aggregates", "ridero", "regex", "numbers",
    "constraints", "list_module", "struct_module", "json_module", "blob_module",
    "bitstring_module", "map_module", "union_module", "geometry_module", "enum_module",
    "system_module",
]  # fmt: skip


def wildcard(module_name: str) -> dict:
    namespace: dict = {}
    exec(f"from {module_name} import *", namespace)  # noqa: S102
    namespace.pop("__builtins__")
    return namespace


def test_wildcard_import_of_std_binds_the_module_names_only():
    assert std.__all__ == STD_ALL
    namespace = wildcard("korvo_duckdb.std")
    assert list(namespace) == STD_ALL
    assert not {"list", "map", "json", "system", "re"} & set(namespace)


def test_module_names_are_the_modules_themselves():
    for name in STD_ALL:
        module_name = name.removesuffix("_module") if name != "enum_module" else name
        module = importlib.import_module(f"korvo_duckdb.std.{module_name}")
        assert getattr(std, name) is module
    assert std.__doc__ is None


def test_std_paths_re_exports_the_path_classes_themselves():
    assert paths.__all__ == [
        "PathPattern", "PathTraversal", "PathTraversalNodeAt", "PathTraversalNodeIndex",
        "PathTraversalNodes", "RepeatPattern",
    ]  # fmt: skip
    for name in paths.__all__:
        assert getattr(paths, name) is getattr(path_module, name)
    walk = paths.PathTraversalNodes(traversal=None)
    assert isinstance(walk, path_module.PathTraversalNodes)


def test_std_re_exports_five_matchers_and_keeps_the_rest_as_members():
    from korvo_duckdb.std import re as std_re

    assert list(wildcard("korvo_duckdb.std.re")) == [
        "findall",
        "fullmatch",
        "match",
        "search",
        "sub",
    ]
    for name in ("match", "search", "fullmatch", "findall", "sub", "regexp_escape"):
        assert getattr(std_re, name) is getattr(regex, name)
    a = std_re.sub("x", "p", "r")
    b = regex.sub("x", "p", "r")
    assert (a.func_name, a.args) == (b.func_name, b.args)


def test_loading_the_library_does_not_load_std_re():
    probe = (
        "import sys, korvo_duckdb; "
        "print('korvo_duckdb.std.re' in sys.modules, 'korvo_duckdb.std.strings' in sys.modules)"
    )
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "True"]


def test_package_root_publishes_the_std_modules_and_functions():
    published = set(korvo_duckdb.__all__)
    assert set(STD_ALL) - {"paths"} <= published
    assert "paths" not in published
    for name in STD_ALL[1:]:
        assert getattr(korvo_duckdb, name) is getattr(std, name)
    for module, names in [
        (std.math, ["least", "greatest", "log10", "log2"]),
        (std.strings, ["md5", "sha256"]),
        (std.numbers, list(std.numbers.PUBLIC_NAMES)),
    ]:
        for name in names:
            assert name in published
            assert getattr(korvo_duckdb, name) is getattr(module, name)
    # The numbers module's names close the export list, in their own order.
    numbers_names = list(std.numbers.PUBLIC_NAMES)
    assert korvo_duckdb.__all__[-len(numbers_names) :] == numbers_names
    assert "_name" not in vars(korvo_duckdb)


def test_numbers_public_names():
    names = std.numbers.PUBLIC_NAMES
    assert isinstance(names, tuple) and len(names) == 16
    assert (names[0], names[-1]) == ("hash", "parse")
    assert "float" not in names and "raw_source" not in names
