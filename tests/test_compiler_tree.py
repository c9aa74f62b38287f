"""The query tree's shape: child fields declared once per node class, walk and map."""

from __future__ import annotations

import importlib
import pkgutil

import pytest

import korvo_duckdb
from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.tree import child_fields, children, map_children, walk
from korvo_duckdb.expression import (
    BaseExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
)


def _all_subclasses(cls: type) -> list[type]:
    found = []
    for sub in cls.__subclasses__():
        found.append(sub)
        found.extend(_all_subclasses(sub))
    return found


def test_every_node_class_of_the_package_declares_its_children():
    for info in pkgutil.walk_packages(korvo_duckdb.__path__, "korvo_duckdb."):
        importlib.import_module(info.name)
    undeclared = [
        cls.__qualname__
        for cls in _all_subclasses(BaseExpression)
        if cls.__module__.startswith("korvo_duckdb") and cls._child_fields is None
    ]
    assert undeclared == []


def test_an_undeclared_node_class_is_refused_by_name():
    class Stray(BaseExpression):
        pass

    with pytest.raises(TypeError, match="drev: the node class Stray declares no child fields"):
        list(children(Stray()))


def test_children_follow_the_declared_order_and_expand_lists():
    agg = AggregateExpression("SUM", 1).per("g").where("f")
    assert child_fields(agg) == ("arg", "_per", "_filters", "_over")
    assert list(children(agg)) == [1, "g", "f"]  # no _over on this aggregate
    call = FunctionCallExpression("join", [["a", None, "b"], ", "])
    assert list(children(call)) == ["a", "b", ", "]
    assert list(children(42)) == []


def test_walk_enters_each_node_once_and_ends_on_cycles():
    shared = Expression(1, "+", 2)
    tree = Expression(shared, "*", NegatedExpression(shared))
    cyclic = Expression(None, "=", 0)
    cyclic.left = cyclic
    visited = list(walk(tree))
    assert [type(n).__name__ for n in visited] == [
        "Expression",
        "Expression",
        "int",
        "int",
        "NegatedExpression",
    ]
    assert len(list(walk(cyclic))) == 2
    shallow = list(walk(tree, enter=lambda node: node is tree))
    assert len(shallow) == 3 and shallow[1] is shared and shallow[2] is tree.right


def test_map_children_replaces_in_place_without_touching_the_callers_lists():
    arguments = [1, 2]
    call = FunctionCallExpression("f", arguments)
    assert map_children(call, lambda child: child * 10) is True
    assert call.args == [10, 20] and arguments == [1, 2]
    assert map_children(call, lambda child: child) is False
    negation = NegatedExpression(Expression(1, "=", 1))
    assert map_children(negation, lambda child: "x") and negation.expr == "x"
