"""Which questions a requirement guards: those reading a concept it reads.

A requirement whose check fails to run (a row its condition cannot be
computed on, say a malformed geometry) holds no answer: the questions that
read what it constrains are refused with its name, and the others, which it
says nothing about, answer. A concept's rows are also those of its parents
and its children, so a requirement over one guards questions over the others.

    >>> guards((Parcel.area > 0, None), model.select(Well.id))  # doctest: +SKIP
    False
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

from korvo_duckdb.compiler.utils import extract_variables
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_helpers import ConceptReference
from korvo_duckdb.query import Query, _OrderedVarSetLike
from korvo_duckdb.union_query import UnionQuery

__all__ = ["concepts_read", "guards"]


def _parts(node: Any) -> Iterable[Any]:
    """The nodes a question is made of: a query's filters and projections, a set
    operation's queries, the parts of each expression a list holds (what a solve
    or a prediction reads), or the node itself."""
    if isinstance(node, (list, tuple)):
        for item in node:
            yield from _parts(item)
    elif isinstance(node, UnionQuery):
        for query in node.queries:
            yield from _parts(query)
    elif isinstance(node, Query):
        yield from node.filters
        yield from node.projections
    elif node is not None:
        yield node


def concepts_read(*nodes: Any) -> list[Concept]:
    """The concepts the nodes read, each once, in the order first met."""
    found = _OrderedVarSetLike()
    for node in nodes:
        for part in _parts(node):
            extract_variables(part, found)
    concepts: list[Concept] = []
    for variable in found:
        concept = variable.concept if isinstance(variable, ConceptReference) else variable
        if isinstance(concept, Concept) and all(concept is not seen for seen in concepts):
            concepts.append(concept)
    return concepts


def _lineage(concept: Concept) -> list[Concept]:
    """The concept and every concept it extends, directly or not."""
    line, queue = [concept], [concept]
    while queue:
        for parent in queue.pop().extends:
            if isinstance(parent, Concept) and all(parent is not seen for seen in line):
                line.append(parent)
                queue.append(parent)
    return line


def _share_rows(a: Concept, b: Concept) -> bool:
    return any(a is c for c in _lineage(b)) or any(b is c for c in _lineage(a))


def guards(requirement: tuple[Any, Any], question: Any) -> bool:
    """Whether the requirement, given as (condition, violation query), guards `question`.

    Every question is guarded when it is not known (None), and by a
    requirement that reads no concept.
    """
    if question is None:
        return True
    constrained = concepts_read(*requirement)
    if not constrained:
        return True
    read = concepts_read(question)
    return any(_share_rows(a, b) for a in constrained for b in read)
