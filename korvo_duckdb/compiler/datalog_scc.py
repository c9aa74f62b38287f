"""The property dependency graph of a model's rules and its strongly connected components.

An edge runs from every property a rule's body reads to every property that
rule writes. Components come out dependencies first, so evaluating them in
order never reads a relation before the rules writing it have run.

    >>> sccs, defining_rules, adj, negated_edges, aggregate_edges = compute_sccs(rules)  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

__all__ = ["compute_sccs"]


def compute_sccs(rules: list) -> tuple[list, dict, dict, set, set]:
    """The components of the rules' dependency graph, and the graph itself.

    Returns `sccs` (lists of properties, each after every component it reads
    from), `defining_rules` (head property to its rules, in rule order), `adj`
    (read property to the properties written by rules reading it; every
    property read or written has an entry), `negated_edges` and
    `aggregate_edges` (the (read, written) pairs of those kinds).
    """
    defining_rules: dict[Any, list] = {}
    adj: dict[Any, set] = {}
    negated_edges: set = set()
    aggregate_edges: set = set()
    for rule in rules:
        for head in rule.head_properties:
            defining_rules.setdefault(head, []).append(rule)
            adj.setdefault(head, set())
        for read, kind in rule.body_properties:
            successors = adj.setdefault(read, set())
            for head in rule.head_properties:
                successors.add(head)
                if kind == "negated":
                    negated_edges.add((read, head))
                elif kind == "aggregate":
                    aggregate_edges.add((read, head))
    return _tarjan(adj)[::-1], defining_rules, adj, negated_edges, aggregate_edges


def _tarjan(adj: dict[Any, set]) -> list[list]:
    """Tarjan's components, each emitted after the components it reaches.

    Iterative, with an explicit stack of (node, successor iterator): a chain of
    thousands of rules cannot exhaust the interpreter's recursion limit.
    """
    index: dict[Any, int] = {}
    low: dict[Any, int] = {}
    on_stack: set = set()
    stack: list = []
    components: list[list] = []
    for start in adj:
        if start in index:
            continue
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        frames = [(start, iter(adj.get(start, ())))]
        while frames:
            node, successors = frames[-1]
            advanced = False
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = len(index)
                    stack.append(successor)
                    on_stack.add(successor)
                    frames.append((successor, iter(adj.get(successor, ()))))
                    advanced = True
                    break
                if successor in on_stack:
                    low[node] = min(low[node], index[successor])
            if advanced:
                continue
            frames.pop()
            if frames:
                parent = frames[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member is node or member == node:
                        break
                components.append(component)
    return components
