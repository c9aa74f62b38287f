"""Smallest stand-ins for the model objects that expression nodes read.

Expression nodes only read a few fields of models, properties and
relationships, so tests build those objects bare, without the reading parser
or a database, and set just the fields a case needs.
"""

from __future__ import annotations

from types import SimpleNamespace
from typing import Any

from korvo_duckdb.property import Property
from korvo_duckdb.query_runner import QueryRunner
from korvo_duckdb.relationship import Relationship


def make_model() -> SimpleNamespace:
    """A model as chained traversal sees it: a concept registry, an alias counter,
    and the runner a model installs for its queries."""
    return SimpleNamespace(_concepts={}, ref_counter=0, query_runner=QueryRunner())


def member(kind: type = Property, **fields: Any) -> Any:
    """A `Property` or `Relationship` holding only `fields`, made without a reading."""
    obj = kind.__new__(kind)
    obj.__dict__.update(fields)
    return obj


def relationship(**fields: Any) -> Relationship:
    return member(Relationship, **fields)


def run_in_module(module_name: str, source: str, **names: Any) -> Any:
    """Evaluate the expression `source` as code of the module `module_name`.

    The caller-sensitive rules read the module name of the frames on the
    stack, so this is how a test runs code "inside the library".
    """
    namespace = {"__name__": module_name, **names}
    return eval(compile(source, f"<{module_name}>", "eval"), namespace)  # noqa: S307
