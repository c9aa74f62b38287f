"""How deeply a query's expressions nest, and room on the stack to compile deep ones.

The compiler's walks recurse once (or a few times) per level of a query tree,
so a chain of a thousand ``+`` or ``not_`` outgrows the interpreter's default
recursion limit long before the engine's own limits. The engine reads AST text
nested at most `AST_DEPTH_LIMIT` levels and binds expressions nested at most
`EXPRESSION_DEPTH_LIMIT` levels, a chain of one connective (``&`` or ``|``)
binding flat as one level.

`with_room` runs a compile step as it is; only when it runs out of recursion
does it measure the query (without recursing), refuse one nested beyond the
engine's limits with an error naming the limit and the DSL call, and run the
step again with the recursion limit raised for as long as the step runs. The
common, shallow query pays nothing.

    >>> with_room(query, serialize_query, query)  # doctest: +SKIP
"""

from __future__ import annotations

import sys
import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any, TypeVar

from korvo_duckdb.expression import Expression
from korvo_duckdb.node_tree import children
from korvo_duckdb.query import Query
from korvo_duckdb.union_query import UnionQuery

__all__ = ["AST_DEPTH_LIMIT", "EXPRESSION_DEPTH_LIMIT", "nesting_depths", "with_room"]

# The engine's reader refuses AST text nested deeper than this, its binder
# expressions nested deeper than the second.
AST_DEPTH_LIMIT = 2000
EXPRESSION_DEPTH_LIMIT = 1000

_CONNECTIVES = frozenset({"&", "|"})
# The deepest walk takes three frames a level (the serialiser's node, operand
# and operator writers); two more are headroom for walks not yet measured.
_FRAMES_PER_LEVEL = 5
_SPARE_FRAMES = 1000

_T = TypeVar("_T")


def nesting_depths(root: Any) -> tuple[int, int]:
    """The levels of the deepest path below `root`, counted as written and as bound.

    The first counts every node; the second counts a chain of one connective
    as one level, as the engine binds it. Shared sub-trees are measured once,
    and a node met again on its own path (a cycle) counts nothing more.
    """
    done: dict[int, tuple[int, int, str | None]] = {}
    on_path: set[int] = set()
    stack: list[tuple[Any, bool]] = [(root, False)]
    while stack:
        node, expanded = stack.pop()
        key = id(node)
        if not expanded:
            if key in done or key in on_path:
                continue
            on_path.add(key)
            stack.append((node, True))
            stack.extend((child, False) for child in _children(node) if _is_node(child))
            continue
        on_path.discard(key)
        op = _connective(node)
        written = bound = 0
        for child in _children(node):
            below = done.get(id(child))
            if below is None:
                continue
            written = max(written, below[0])
            # A child continuing this node's chain adds no bound level.
            bound = max(bound, below[1] - 1 if op is not None and below[2] == op else below[1])
        done[key] = (written + 1, bound + 1, op)
    measured = done.get(id(root))
    return (measured[0], measured[1]) if measured is not None else (0, 0)


def deepest_slot(query: Any) -> tuple[int, int, str]:
    """The (written, bound) levels of the first filter, projection or rollup dimension
    of `query` nested beyond the engine's limits, and its DSL call; else of the deepest."""
    deepest = (0, 0, "where(...)")
    for member in _queries_of(query):
        for call, items in _slots(member):
            for item in items:
                written, bound = nesting_depths(item)
                if _beyond(written, bound):
                    return written, bound, call
                deepest = (
                    max(written, deepest[0]),
                    max(bound, deepest[1]),
                    call if written > deepest[0] else deepest[2],
                )
    return deepest


def with_room(query: Any, step: Callable[..., _T], *args: Any, **kwargs: Any) -> _T:
    """`step(*args, **kwargs)`, given the stack `query`'s nesting needs.

    Refused with ValueError when `query` nests beyond what the engine reads.
    """
    try:
        return step(*args, **kwargs)
    except RecursionError:
        pass
    written, bound, call = deepest_slot(query)
    if bound > EXPRESSION_DEPTH_LIMIT:
        raise ValueError(
            f"drev: an expression in {call} is nested {bound} levels deep; the engine binds "
            f"expressions nested at most {EXPRESSION_DEPTH_LIMIT} levels deep (a chain of one "
            "connective, & or |, counts as one level) -- compute part of it in a rule or "
            "a nested query first"
        )
    if written > AST_DEPTH_LIMIT:
        raise ValueError(
            f"drev: an expression in {call} is nested {written} levels deep; the engine reads "
            f"queries nested at most {AST_DEPTH_LIMIT} levels deep -- pass the conditions of a "
            "long & chain to where(...) as separate arguments, or compute part of it in a rule"
        )
    with _recursion_room(max(written, 1)):
        return step(*args, **kwargs)


def _beyond(written: int, bound: int) -> bool:
    return bound > EXPRESSION_DEPTH_LIMIT or written > AST_DEPTH_LIMIT


def _queries_of(query: Any) -> Iterator[Any]:
    """`query` itself, or the member queries of a set operation, nested ones included."""
    pending = [query]
    while pending:
        current = pending.pop()
        if isinstance(current, UnionQuery):
            pending.extend(reversed(list(current.queries)))
        elif isinstance(current, Query):
            yield current


def _slots(query: Query) -> tuple[tuple[str, list], ...]:
    """The DSL calls that fill a query's expression fields, with what they hold."""
    fields = query.__dict__
    return (
        ("where(...)", fields.get("filters") or []),
        ("select(...)", fields.get("projections") or []),
        ("rollup(...)", fields.get("grouping") or []),
    )


def _is_node(value: Any) -> bool:
    return hasattr(type(value), "_child_fields") or isinstance(value, (Query, UnionQuery))


def _children(node: Any) -> Iterator[Any]:
    if isinstance(node, Query):
        for _, items in _slots(node):
            yield from items
    elif isinstance(node, UnionQuery):
        yield from node.queries
    else:
        try:
            yield from children(node)
        except TypeError:
            return


def _connective(node: Any) -> str | None:
    if type(node) is Expression and node.__dict__.get("op") in _CONNECTIVES:
        return node.op
    return None


# One raised limit is shared by every thread compiling a deep query: the limit
# is the interpreter's, so it goes back only when the last of them is done.
_room_lock = threading.Lock()
_room_holders = 0
_limit_before = 0


@contextmanager
def _recursion_room(levels: int) -> Iterator[None]:
    """The recursion limit raised, while the block runs, to fit `levels` more levels.

    Safe on the C stack: Python-to-Python calls take none of it, and the walks
    cross C only a bounded few times a level; the compile of a query nested
    twice the engine's expression limit deep runs in a thread of one megabyte
    of stack, an eighth of a thread's usual eight.
    """
    global _room_holders, _limit_before
    frame, in_use = sys._getframe(), 0
    while frame is not None:
        in_use += 1
        frame = frame.f_back
    needed = in_use + _FRAMES_PER_LEVEL * levels + _SPARE_FRAMES
    with _room_lock:
        if _room_holders == 0:
            _limit_before = sys.getrecursionlimit()
        _room_holders += 1
        if needed > sys.getrecursionlimit():
            sys.setrecursionlimit(needed)
    try:
        yield
    finally:
        with _room_lock:
            _room_holders -= 1
            if _room_holders == 0:
                sys.setrecursionlimit(_limit_before)
