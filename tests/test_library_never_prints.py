"""Library code tells its user through warnings and its logger, never by printing.

What prints is a report the user asked for (a display, an inspection, the
command line) or a line of a training report; everything else, a warning, a
failure recovered from, where the engine was loaded from, goes through
`LibraryWarning` or the "korvo_duckdb" logger, where the caller can see it,
filter it, or make it an error.
"""

from __future__ import annotations

import ast
import pathlib
import warnings

import pytest

import korvo_duckdb
from korvo_duckdb.library_log import LibraryWarning

PACKAGE = pathlib.Path(korvo_duckdb.__file__).parent

# (module, function) that print as their purpose: reports and the command line.
REPORTS = {
    ("nlq/cli.py", "_print_table"),
    ("nlq/cli.py", "_error"),
    ("nlq/cli.py", "main"),
    ("nlq/cli.py", "_answer"),
    ("query.py", "inspect"),
    ("reasoners/graph/graph_proxies.py", "inspect"),
    ("reasoners/prescriptive/prescriptive.py", "display"),
    ("reasoners/prescriptive/prescriptive_result.py", "display"),
    # the lines of a training report
    ("reasoners/predictive/adaptive_sage.py", "warm_start"),
    ("reasoners/predictive/predictive.py", "_fit_numpy"),
    ("reasoners/predictive/predictive.py", "_evaluate_on_validation"),
    ("reasoners/predictive/predictive_nn.py", "_train_network"),
    ("reasoners/predictive/predictive_onnx.py", "_quantise_in_place"),
}


def _writes_to_the_terminal(call: ast.Call) -> bool:
    f = call.func
    if isinstance(f, ast.Name):
        return f.id == "print"
    if isinstance(f, ast.Attribute):
        if f.attr == "print_exc":
            return True
        owner = f.value
        stream = isinstance(owner, ast.Attribute) and owner.attr in ("stdout", "stderr")
        return stream and f.attr in ("write", "writelines")
    return False


def _visit(node: ast.AST, module: str, function: str, found: set) -> None:
    for child in ast.iter_child_nodes(node):
        name = function
        if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef)):
            name = child.name
        if isinstance(child, ast.Call) and _writes_to_the_terminal(child):
            found.add((module, name, child.lineno))
        _visit(child, module, name, found)


def _printing_places() -> set:
    found: set = set()
    for path in PACKAGE.rglob("*.py"):
        _visit(ast.parse(path.read_text()), path.relative_to(PACKAGE).as_posix(), "<module>", found)
    return found


def test_only_reports_print():
    stray = sorted(p for p in _printing_places() if p[:2] not in REPORTS)
    assert stray == [], "library code that prints: " + ", ".join(
        f"{m}:{n} ({f})" for m, f, n in stray
    )


def test_a_failing_settle_reaches_the_statements_caller_unprinted_and_unwarned(
    model, monkeypatch, capsys
):
    """The settle before a statement fails: the error is the statement's, which does
    not run over stale rows; nothing is printed nor left to a warning."""

    def broken():
        raise ValueError("rule r failed")

    model.con.execute("CREATE TABLE t (x INTEGER)")
    monkeypatch.setattr(model, "flush_and_evaluate", broken)
    with warnings.catch_warnings():
        warnings.simplefilter("error", LibraryWarning)
        # a parameter keeps the binder from telling what they read: everything settles
        with pytest.raises(ValueError, match="rule r failed"):
            model.con.execute("SELECT count(*) FROM t WHERE ? > 0", [1])
        with pytest.raises(ValueError, match="rule r failed"):
            model.con.sql("SELECT * FROM t WHERE ? > 0", params=[1])
    assert capsys.readouterr() == ("", "")


def test_making_a_model_prints_nothing(capsys):
    korvo_duckdb.Model()
    assert capsys.readouterr() == ("", "")
