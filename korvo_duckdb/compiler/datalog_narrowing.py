"""Evaluating only the rules that rules added since the last evaluation can change.

When nothing but rule additions happened since the last successful evaluation,
the rows of every other rule are already stored. The rules that must run are
the added ones, every rule reading a relation a running rule writes
(transitively), and every rule co-writing such a relation: the engine rebuilds
an evaluated relation from the registered rules that write it, so leaving a
co-writer out would drop its rows. The dependencies come from the engine's
own stratification (`drev_datalog_dependencies()`), and relations are compared
by the storage behind them, since two logical paths may name one table.

On any doubt nothing is narrowed and every rule is evaluated.

    >>> full = _narrow_to_affected_rules(model)  # doctest: +SKIP
"""

from __future__ import annotations

from collections import deque
from typing import Any

from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.compiler.catalog_sync import sync_catalog_to_cpp
from korvo_duckdb.compiler.datalog_catalog_sync import rule_name

__all__ = ["_affected_rule_names", "_narrow_to_affected_rules", "_physical_relation_key"]

_DEPENDENCIES = "SELECT rule_name, writes, reads FROM drev_datalog_dependencies()"


def _physical_relation_key(model: Any, rel_path: str) -> str:
    """The storage behind "Concept.member": "T:table", "C:table.column", else the path itself.

    The member is found on the concept or its nearest ancestor (breadth-first,
    in declaration order); a column is keyed by the table of the concept the
    path names, not of the ancestor that declared it.
    """
    concept_name, dot, member_name = rel_path.partition(".")
    if not dot or not member_name:
        return rel_path
    concepts = getattr(model, "_concepts", None) or {}
    concept = concepts.get(concept_name)
    if concept is None:
        return rel_path
    member = _find_member(concept, member_name)
    if member is None:
        return rel_path
    bridge_for = getattr(member, "bridge_for", None)
    mapping = (
        bridge_for(concept_name) if callable(bridge_for) else getattr(member, "mapped_to", None)
    )
    table = getattr(mapping, "table_name", None) if mapping is not None else None
    if isinstance(table, str) and table:
        return f"T:{table}"
    column = getattr(member, "column_name", None)
    concept_table = getattr(concept, "table_name", None)
    if column and concept_table:
        return f"C:{concept_table}.{column}"
    return rel_path


def _find_member(concept: Any, member_name: str) -> Any:
    queue = deque([concept])
    visited: set[int] = set()
    while queue:
        current = queue.popleft()
        if id(current) in visited:
            continue
        visited.add(id(current))
        member = (getattr(current, "properties", None) or {}).get(member_name)
        if member is not None:
            return member
        queue.extend(getattr(current, "extends", None) or ())
    return None


def _affected_rule_names(model: Any, new_rule_names: Any) -> set[str] | None:
    """The names of the rules that must run after adding `new_rule_names`; None: run every rule."""
    try:
        rows = model.con.execute(_DEPENDENCIES).fetchall()
    except Exception:  # noqa: BLE001 - no dependency answer: evaluate everything
        return None
    if not rows:
        return None
    key_cache: dict[str, str] = {}

    def physical(path: str) -> str:
        key = key_cache.get(path)
        if key is None:
            key = key_cache[path] = _physical_relation_key(model, path)
        return key

    writes: dict[str, set[str]] = {}
    reads: dict[str, set[str]] = {}
    seen: list[str] = []
    for name, written, read in rows:
        if name not in writes:
            seen.append(name)
            writes[name] = set()
            reads[name] = set()
        if written is None:
            # A rule writing nothing known cannot be placed: do not narrow.
            return None
        writes[name].add(physical(written))
        # The engine lists one rule's reads comma-separated in one row.
        for path in (read or "").split(","):
            if path:
                reads[name].add(physical(path))
    if any(name not in writes for name in new_rule_names):
        return None
    must_run = set(new_rule_names)
    changed: set[str] = set()
    for name in must_run:
        changed |= writes[name]
    progressed = True
    while progressed:
        progressed = False
        for name in seen:
            if name in must_run:
                continue
            if reads[name] & changed or writes[name] & changed:
                must_run.add(name)
                changed |= writes[name]
                progressed = True
    return must_run


def _narrow_to_affected_rules(model: Any) -> list | None:
    """Restrict `model.datalog_rules` to the rules added rules affect; returns the full list.

    None means nothing was narrowed. When it narrows, the engine's catalog is
    re-registered with the subset; the caller puts the returned list back
    after the evaluation. The rule list keeps its own type and definition order.
    """
    if compile_state_of(model).rule_data_dirty:
        return None
    previous = getattr(model, "_datalog_evaluated_rules", None)
    if not previous:
        return None
    current = list(model.datalog_rules)
    current_ids = {id(rule) for rule in current}
    if any(id(rule) not in current_ids for rule in previous):
        # A rule was taken away: the relations it wrote must be rebuilt from
        # their remaining writers, which only a full evaluation does.
        return None
    previous_ids = {id(rule) for rule in previous}
    new_names = [rule_name(rule) for rule in current if id(rule) not in previous_ids]
    if not new_names or len(new_names) == len(current):
        return None
    affected = _affected_rule_names(model, new_names)
    if affected is None:
        return None
    subset = [rule for rule in current if rule_name(rule) in affected]
    if not subset or len(subset) >= len(current):
        return None
    model.datalog_rules[:] = subset
    try:
        sync_catalog_to_cpp(model, force=True)
    except BaseException:
        model.datalog_rules[:] = current
        raise
    return current
