"""Evaluating only the rules that the changes since the last evaluation can change.

Two kinds of change are known precisely: rules added (and none taken away),
and rows written to tables the model's connection could name. The rules that
must run are the added ones, every rule reading or writing a written table,
every rule reading a relation a running rule writes (transitively), and every
rule co-writing such a relation: the engine rebuilds an evaluated relation
from the registered rules that write it, so leaving a co-writer out would drop
its rows. The dependencies come from the engine's own stratification
(`drev_datalog_dependencies()`), and relations are compared by the tables
behind them, since two logical paths may name one table. They are asked once
per registration of the catalog: the answer is kept with the epoch it was
asked at, and a registration takes a new epoch. A rule registered at its
declaration brings its own rows, which join the kept answer without a question.

On any doubt nothing is narrowed and every rule is evaluated: a write whose
table is not known, a rule taken away, a view changed, a rule whose reads
cannot be placed on tables (it then runs after any write), no answer from the
engine.

    >>> names = rules_to_evaluate(model)  # doctest: +SKIP
"""

from __future__ import annotations

from collections import deque
from typing import Any

from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.compiler.catalog_sync import (
    DEPENDENCY_CACHE_ATTR,
    REGISTERED_RULES_ATTR,
    catalog_is_current,
)
from korvo_duckdb.compiler.datalog_catalog_sync import (
    DECLARED_DEPENDENCIES_ATTR,
    rule_name,
    rules_registered,
)

__all__ = [
    "_affected_rule_names",
    "_physical_relation_key",
    "rules_registered",
    "rules_to_evaluate",
    "settled_without_evaluation",
]

# With the names of the database's views: a rule reading a view reads whatever
# tables stand behind it.
_DEPENDENCIES = (
    "SELECT d.rule_name, d.writes, d.reads, v.names, d.insert_reads "
    "FROM drev_datalog_dependencies() AS d, "
    "(SELECT list(lower(view_name)) AS names FROM duckdb_views() WHERE NOT internal) AS v"
)
# Where a model keeps the dependencies it last asked for, with their epoch.
_CACHE_ATTR = DEPENDENCY_CACHE_ATTR
# Where a model keeps its views as they stood at the last evaluation.
_VIEWS_ATTR = "_datalog_evaluated_views"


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


class _Dependencies:
    """Each registered rule's written and read tables; reads None: not placed on tables."""

    __slots__ = ("grown_reads", "order", "reads", "views", "writes")

    def __init__(self, views: set[str]) -> None:
        self.order: list[str] = []
        self.writes: dict[str, set[str]] = {}
        self.reads: dict[str, set[str] | None] = {}
        # The tables whose added rows reach the rule: fewer than its reads where
        # a key spared its compiled body a concept table.
        self.grown_reads: dict[str, set[str] | None] = {}
        # The names standing for views when the engine answered: a rule
        # reading one reads whatever tables stand behind it.
        self.views = views

    def extended(self) -> _Dependencies:
        """A copy that rows can be added to without touching this one."""
        copy = _Dependencies(self.views)
        copy.order = list(self.order)
        copy.writes = dict(self.writes)
        copy.reads = dict(self.reads)
        copy.grown_reads = dict(self.grown_reads)
        return copy

    def add_rows(self, model: Any, rows: Any) -> bool:
        """Add the engine's dependency rows (rule, writes, reads, insert reads); False: unplaceable.

        Reads are comma-separated tables. A row whose written relation cannot
        be placed on a table makes the whole answer unusable.
        """
        key_cache: dict[str, str] = {}

        def table(path: str) -> str | None:
            key = key_cache.get(path)
            if key is None:
                key = key_cache[path] = _physical_relation_key(model, path)
            found = _table_of_key(key)
            return None if found is None or found in self.views else found

        for name, written, read, grown in rows:
            if written is None:
                # A rule writing nothing known cannot be placed: do not narrow.
                return False
            if name not in self.writes:
                self.order.append(name)
                self.writes[name] = set()
                self.reads[name] = set()
                self.grown_reads[name] = set()
            written_table = table(written)
            if written_table is None:
                return False
            self.writes[name].add(written_table)
            # The engine lists one rule's reads comma-separated in one row.
            for found, paths in ((self.reads, read), (self.grown_reads, grown)):
                for path in (paths or "").split(","):
                    if not path:
                        continue
                    read_table = table(path)
                    known = found[name]
                    if read_table is None:
                        found[name] = None
                    elif known is not None:
                        known.add(read_table)
        return True


def _table_of_key(key: str) -> str | None:
    """The table behind a physical key ("T:t", "C:t.c", or a bare table name); None if unknown."""
    if key.startswith("T:"):
        return _bare_table(key[2:])
    if key.startswith("C:"):
        table = key[2:].rpartition(".")[0]
        return _bare_table(table) if table else None
    if "." in key:
        return None  # a logical path the model could not place
    return _bare_table(key) if key else None


def _bare_table(name: str) -> str:
    return name.rpartition(".")[2].strip('"').lower()


def _read_dependencies(model: Any) -> _Dependencies | None:
    """The engine's dependencies of the registered rules; None when it gives no usable answer."""
    try:
        rows = model.con.execute(_DEPENDENCIES).fetchall()
    except Exception:  # noqa: BLE001 - no dependency answer: evaluate everything
        return None
    if not rows:
        return None
    views = set(rows[0][3] or ())
    for name in getattr(model, "views", None) or {}:
        views.add(str(name).lower())
        concept = (getattr(model, "_concepts", None) or {}).get(name)
        table = getattr(concept, "table_name", None)
        if isinstance(table, str):
            views.add(_bare_table(table))
    deps = _Dependencies(views)
    placed = deps.add_rows(
        model, ((name, written, read, grown) for name, written, read, _, grown in rows)
    )
    return deps if placed else None


def _with_declared_rules(model: Any, cached: tuple, names: tuple) -> _Dependencies | None:
    """The kept dependencies with the rules registered at their declaration since added.

    The engine answered each such rule's own rows when it registered it
    (`DECLARED_DEPENDENCIES_ATTR`), at the epoch of the kept answer: a rule's
    rows do not depend on the other rules, so together they are the answer
    the engine would give now. None when a rule is missing from both.
    """
    epoch, kept_names, kept = cached
    if names[: len(kept_names)] != kept_names:
        return None
    declared = getattr(model, DECLARED_DEPENDENCIES_ATTR, None)
    if declared is None or declared[0] != epoch:
        return None
    deps = kept.extended()
    for name in names[len(kept_names) :]:
        entry = declared[1].get(name)
        if entry is None or not deps.add_rows(model, entry[0]):
            return None
    return deps


def _dependencies(model: Any) -> _Dependencies | None:
    """The dependencies of the rules as registered now, asked once per registration.

    The answer is kept only while the model's registration is current: any
    re-registration (a declaration, another model over the same database, a
    rule added or taken away) takes a new epoch, and the next call asks again.
    """
    names = tuple(rule_name(rule) for rule in model.datalog_rules)
    epoch = compile_state_of(model).synced_epoch
    current = catalog_is_current(model) and rules_registered(model)
    cached = getattr(model, _CACHE_ATTR, None)
    if current and cached is not None and cached[0] == epoch:
        if cached[1] == names:
            return cached[2]
        deps = _with_declared_rules(model, cached, names)
        if deps is not None:
            setattr(model, _CACHE_ATTR, (epoch, names, deps))
            return deps
    deps = _read_dependencies(model)
    if current and deps is not None:
        setattr(model, _CACHE_ATTR, (epoch, names, deps))
    return deps


def _walk(
    deps: _Dependencies,
    seeds: set[str],
    written: frozenset[str],
    grown: frozenset[str] = frozenset(),
) -> set[str]:
    """The seeds, and every rule reading or writing what is written or what a running rule writes.

    Tables in `grown` only had rows added: they reach a rule through its grown
    reads; every other change (rows that may have gone, a running rule's
    relation) through all its reads.
    """
    must_run = set(seeds)
    changed = set(written) - set(grown)
    for name in must_run:
        changed |= deps.writes[name]
    progressed = True
    while progressed:
        progressed = False
        for name in deps.order:
            if name in must_run:
                continue
            reads = deps.reads[name]
            grown_reads = deps.grown_reads.get(name, reads)
            if (
                (reads is None and (changed or grown))
                or (reads and reads & changed)
                or (grown_reads is None and grown)
                or (grown_reads and grown_reads & grown)
                or (deps.writes[name] & (changed | grown))
            ):
                must_run.add(name)
                changed |= deps.writes[name]
                progressed = True
    return must_run


def _affected_rule_names(model: Any, new_rule_names: Any) -> set[str] | None:
    """The names of the rules that must run after adding `new_rule_names`; None: run every rule."""
    deps = _dependencies(model)
    if deps is None or any(name not in deps.writes for name in new_rule_names):
        return None
    return _walk(deps, set(new_rule_names), frozenset())


def _added_rule_names(model: Any) -> list[str] | None:
    """The rules added since the last evaluation; None when one was taken away or none evaluated."""
    previous = getattr(model, "_datalog_evaluated_rules", None)
    if not previous:
        return None
    current_ids = {id(rule) for rule in model.datalog_rules}
    if any(id(rule) not in current_ids for rule in previous):
        # A rule was taken away: the relations it wrote must be rebuilt from
        # their remaining writers, which only a full evaluation does.
        return None
    previous_ids = {id(rule) for rule in previous}
    return [rule_name(rule) for rule in model.datalog_rules if id(rule) not in previous_ids]


def _views_unchanged(model: Any) -> bool:
    views = dict(getattr(model, "views", None) or {})
    return getattr(model, _VIEWS_ATTR, None) == views


def record_evaluation(model: Any, evaluated_every_rule: bool = False) -> None:
    """Remember what a successful evaluation ran over: the rules and the views.

    After an evaluation of every rule the dependencies are asked for at once
    (one statement beside the many of the evaluation), so that the next
    settle after a write knows what to run without registering anything.
    """
    model._datalog_evaluated_rules = list(model.datalog_rules)
    setattr(model, _VIEWS_ATTR, dict(getattr(model, "views", None) or {}))
    if evaluated_every_rule and model.datalog_rules:
        _dependencies(model)


def rules_to_evaluate(model: Any) -> set[str] | None:
    """The names of the rules the next evaluation must run; None: every rule.

    An empty set means nothing changed that any rule reads: no evaluation is
    needed. Asks the engine for the dependencies when the kept answer is not
    current (the catalog must hold the model's rules then).
    """
    state = compile_state_of(model)
    if state.goal_directed or not _views_unchanged(model):
        return None
    written = state.tables_written_since_evaluation()
    added = _added_rule_names(model)
    if written is None or added is None:
        return None
    if not written and not added:
        # No rows written, no rule added or taken away: every derived row stands.
        return set()
    deps = _dependencies(model)
    if deps is None or any(name not in deps.writes for name in added):
        return None
    if any(rule_name(rule) not in deps.writes for rule in model.datalog_rules):
        return None
    must_run = _walk(deps, set(added), written, state.tables_only_grown_since_evaluation())
    if len(must_run) >= len(deps.order):
        return None
    return must_run


def settled_without_evaluation(model: Any) -> bool:
    """Whether the rules are due for writes no rule reads, known without asking the engine.

    Only a current registration with its dependencies kept can tell; the
    rules and their rows are then already right.
    """
    if not catalog_is_current(model) or not rules_registered(model):
        return False
    cached = getattr(model, _CACHE_ATTR, None)
    registered = getattr(model, REGISTERED_RULES_ATTR, None)
    if cached is None or registered is None or cached[:2] != registered:
        return False
    return rules_to_evaluate(model) == set()
