"""The view advice: a plain-text report on the joins that make a query expensive.

Two shapes are looked for. A join cycle (three or more variables joined in a
ring by relationship calls and property equalities) is offered as a
relationship backed by a bridge table; an inequality pattern (a `!=` between
two variables of one concept, each reached by a relationship call from
variables that a property equality joins) is offered as a rule-defined
relationship. Each comes with the SQL that would fill its table: a physical
table, an incremental view kept by the engine, or a plain view.

The report runs nothing and changes nothing: the SQL in it is for a reader,
with names spliced in unquoted. Node kinds are told apart by exact class, so a
derived kind (an existence test, a path variable) is not read as its base.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.concept_reference import ConceptReference
from korvo_duckdb.expression import (
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    RelationshipCall,
)
from korvo_duckdb.storage_mapping import ForeignKey, JoinTable

__all__ = [
    "collect_concept_refs",
    "default_rel_join_table_name",
    "find_cycles",
    "get_join_step_info",
    "get_pk",
    "get_rel_join_info",
    "recommend",
]

_RULE = "=" * 42
_UNKNOWN_STEP = ("unknown_join", "src_col", "tgt_col")

_SELF_JOIN_NOTE = (
    "  -- Option B (incremental view) is not available for this pattern: it joins {tables} "
    "more than once,\n"
    "  -- and drev_create_incremental_view rejects a query that names one table twice. "
    "Use Option A or C."
)
_OPTION_A = (
    "  -- Option A: Materialize as a physical table "
    "(recommended for static data and maximum performance)"
)
_OPTION_B = (
    "  -- Option B: Create a JIT-compiled incremental view (recommended for real-time updates)"
)
_OPTION_C = "  -- Option C: Create a dynamic view (no storage overhead, but runs runtime joins)"


# ----------------------------------------------------------------------
# Join graph
# ----------------------------------------------------------------------


def collect_concept_refs(expr: Any, refs: dict | None = None) -> dict:
    """Record every query variable `expr` reaches in `refs`, alias -> reference.

    An alias met again keeps its first place and holds the node met last.

    >>> collect_concept_refs(None)
    {}
    """
    if refs is None:
        refs = {}
    if expr is None:
        return refs
    kind = type(expr)
    if kind is ConceptReference:
        refs[expr.alias] = expr
    elif kind is PropertyReference:
        collect_concept_refs(expr.__dict__.get("concept_ref"), refs)
    elif kind is RelationshipCall:
        for arg in expr.args:
            collect_concept_refs(arg, refs)
    elif kind is Expression:
        collect_concept_refs(expr.left, refs)
        collect_concept_refs(expr.right, refs)
    elif kind is DistinctExpression:
        for item in expr.exprs:
            collect_concept_refs(item, refs)
    elif kind is FunctionCallExpression:
        for arg in expr.args:
            for item in arg if isinstance(arg, list) else (arg,):
                collect_concept_refs(item, refs)
    elif kind is AggregateExpression:
        collect_concept_refs(expr.arg, refs)
        for item in getattr(expr, "_per", None) or ():
            collect_concept_refs(item, refs)
        for item in getattr(expr, "_filters", None) or ():
            collect_concept_refs(item, refs)
    elif kind is NegatedExpression or kind is PresenceExpression:
        collect_concept_refs(expr.expr, refs)
    return refs


def find_cycles(adj: dict) -> list[list]:
    """The simple cycles of three or more nodes of the undirected graph `adj`,
    one per node set, in the order found; neighbours are tried in ascending
    order so the report is repeatable.

    >>> find_cycles({"a": {"b", "c"}, "b": {"a", "c"}, "c": {"a", "b"}})
    [['a', 'b', 'c']]
    """
    cycles: list[list] = []
    found: set[tuple] = set()

    def dfs(node: Any, parent: Any, path: list, visited: set) -> None:
        visited.add(node)
        path.append(node)
        for neighbor in sorted(adj.get(node, ())):
            if neighbor == parent:
                continue
            if neighbor in visited:
                cycle = path[path.index(neighbor) :]
                if len(cycle) >= 3:
                    key = tuple(sorted(cycle))
                    if key not in found:
                        found.add(key)
                        cycles.append(cycle)
            else:
                dfs(neighbor, node, path, visited)
        path.pop()
        visited.discard(node)

    for start in list(adj):
        dfs(start, "", [], set())
    return cycles


# ----------------------------------------------------------------------
# Join steps
# ----------------------------------------------------------------------


def get_pk(concept: Any) -> str:
    """The key column the report names for `concept`: its first identity
    attribute's column, "id" without identity."""
    scheme = concept.get_identity_scheme()
    if not scheme:
        return "id"
    key = next(iter(scheme))
    prop = (getattr(concept, "properties", None) or {}).get(key)
    if prop is not None and getattr(prop, "column_name", None) is not None:
        return prop.column_name
    return key


def _registered(rel: Any, name: Any) -> Any:
    return rel.model._concepts.get(name)


def default_rel_join_table_name(r_obj: Any) -> str:
    """The bridge table an unmapped relationship gets: rel_<source>_<name>_<target>."""
    source = _registered(r_obj, r_obj.source_concept_name)
    target = _registered(r_obj, r_obj.target_concept_name)
    source_table = (source.table_name if source is not None else r_obj.source_concept_name).lower()
    target_table = (target.table_name if target is not None else r_obj.target_concept_name).lower()
    return f"rel_{source_table}_{r_obj.name}_{target_table}"


def _forward_step(r_obj: Any) -> tuple[str, str, str] | None:
    """The step of `r_obj` from its first argument to its second; None for a
    mapping the report cannot read."""
    mapping = r_obj.mapped_to
    if mapping is None or isinstance(mapping, str):
        return default_rel_join_table_name(r_obj), "source_id", "target_id"
    if type(mapping) is JoinTable:
        return mapping.table_name, mapping.source_key, mapping.target_key
    if type(mapping) is ForeignKey:
        source = _registered(r_obj, r_obj.source_concept_name)
        target = _registered(r_obj, r_obj.target_concept_name)
        if source is None or target is None:
            return None
        return source.table_name, mapping.column_name, get_pk(target)
    return None


def get_rel_join_info(r_obj: Any) -> tuple[str, str, str]:
    """(table, source column, target column) of a relationship, first argument to second."""
    step = _forward_step(r_obj)
    if step is None:
        return str(r_obj.name), "source_id", "target_id"
    return step


def _property_column(prop: Any, name: str) -> str:
    column = getattr(prop, "column_name", None)
    return column if column else name


def get_join_step_info(
    u: str, v: str, concept_refs: dict, relationships: list, properties: list
) -> tuple[str, str, str]:
    """(table, source column, target column) of the join from variable `u` to `v`:
    the first relationship call joining them, else the first property equality,
    else ("unknown_join", "src_col", "tgt_col")."""
    for source, target, rel in relationships:
        if source == u and target == v:
            step = _forward_step(rel)
        elif source == v and target == u:
            step = _forward_step(rel)
            if step is not None:
                step = (step[0], step[2], step[1])
        else:
            continue
        if step is not None:
            return step
    for owner, target, name in properties:
        if owner == u and target == v:
            owner_concept = concept_refs[u].concept
            column = _property_column(owner_concept.properties[name], name)
            return owner_concept.table_name, column, get_pk(concept_refs[v].concept)
        if owner == v and target == u:
            owner_concept = concept_refs[v].concept
            column = _property_column(owner_concept.properties[name], name)
            return owner_concept.table_name, get_pk(concept_refs[u].concept), column
    return _UNKNOWN_STEP


# ----------------------------------------------------------------------
# The incremental-view option
# ----------------------------------------------------------------------


def _sql_text(value: Any) -> str:
    """`value` as the inside of a single-quoted SQL literal."""
    return str(value).replace("'", "''")


def _incremental_view_option(view_name: Any, select_sql: Any, tables: list) -> list[str]:
    """The report lines of option B, or the note that a self-join rules it out."""
    seen: list[str] = []
    repeated: list[str] = []
    for table in tables:
        key = str(table).lower()
        if key in seen and key not in repeated:
            repeated.append(key)
        seen.append(key)
    if repeated:
        return [_SELF_JOIN_NOTE.replace("{tables}", ", ".join(sorted(repeated)))]
    return [
        _OPTION_B,
        f"  SELECT drev_create_incremental_view('{_sql_text(view_name)}', "
        f"'{_sql_text(select_sql)}', 'natural');",
    ]


# ----------------------------------------------------------------------
# The report
# ----------------------------------------------------------------------


def _variable_alias(node: Any) -> str | None:
    kind = type(node)
    if kind is ConceptReference:
        return node.alias
    if kind is PropertyReference:
        owner = node.__dict__.get("concept_ref")
        if type(owner) is ConceptReference:
            return owner.alias
    return None


class _Analysis:
    """What the filters say about the joins: graph, relationship and property
    entries, and the inequalities between variables."""

    def __init__(self, concept_refs: dict) -> None:
        self.concept_refs = concept_refs
        self.adj: dict[str, set] = {alias: set() for alias in concept_refs}
        self.relationships: list = []
        self.properties: list = []
        self.inequalities: list = []

    def concept_name(self, alias: str) -> str:
        return self.concept_refs[alias].concept._concept_name

    def concept(self, alias: str) -> Any:
        return self.concept_refs[alias].concept

    def _edge(self, a: str, b: str) -> None:
        self.adj.setdefault(a, set()).add(b)
        self.adj.setdefault(b, set()).add(a)

    def read(self, condition: Any) -> None:
        kind = type(condition)
        if kind is RelationshipCall:
            aliases = [a for a in map(_variable_alias, condition.args) if a is not None]
            if len(aliases) == 2:
                self.relationships.append((aliases[0], aliases[1], condition.rel))
                self._edge(aliases[0], aliases[1])
            return
        if kind is not Expression:
            return
        left, right = condition.left, condition.right
        if condition.op == "=":
            if type(left) is PropertyReference and type(right) is ConceptReference:
                prop, other = left, right
            elif type(right) is PropertyReference and type(left) is ConceptReference:
                prop, other = right, left
            else:
                return
            owner = _variable_alias(prop)
            if owner is None:
                return
            self.properties.append((owner, other.alias, prop.__dict__.get("name")))
            self._edge(owner, other.alias)
        elif condition.op == "!=":
            a1, a2 = _variable_alias(left), _variable_alias(right)
            if a1 and a2:
                self.inequalities.append((a1, a2))


def recommend(query: Any) -> str:
    """The report for `query`: its variables, then one recommendation per join
    cycle group and per inequality pattern, or a line saying there is none."""
    lines = [_RULE, " Drev Query Recommendation Engine", _RULE]
    concept_refs: dict = {}
    for condition in query.filters:
        collect_concept_refs(condition, concept_refs)
    for projection in query.projections:
        collect_concept_refs(projection, concept_refs)
    analysis = _Analysis(concept_refs)

    lines.append("\nAnalyzed query variables:")
    if not concept_refs:
        lines.append("  (None found)")
    for alias in concept_refs:
        lines.append(f"  - Var '{alias}' of concept '{analysis.concept_name(alias)}'")

    for condition in query.filters:
        analysis.read(condition)

    rec_count = 0
    cycles = find_cycles(analysis.adj)
    if cycles:
        rec_count += 1
        lines.append(f"\n[Recommendation {rec_count}] Join Graph Cycles Detected!")
        for cycle in cycles:
            lines.extend(_cycle_lines(cycle, analysis))

    for a1, a2 in analysis.inequalities:
        concept1 = analysis.concept_name(a1)
        if concept1 != analysis.concept_name(a2):
            continue
        parents1 = [s for s, t, _rel in analysis.relationships if t == a1]
        parents2 = [s for s, t, _rel in analysis.relationships if t == a2]
        for p1 in parents1:
            for p2 in parents2:
                for src, tgt, prop_name in analysis.properties:
                    if (src, tgt) in ((p1, p2), (p2, p1)):
                        rec_count += 1
                        lines.extend(
                            _inequality_lines(rec_count, (a1, a2, p1, p2, prop_name), analysis)
                        )

    if rec_count == 0:
        lines.append(
            "\n  No heavy optimization recommendations found. The query join pattern is optimized."
        )
    lines.append("\n" + _RULE)
    return "\n".join(lines)


def _cycle_lines(cycle: list, analysis: _Analysis) -> list[str]:
    names = [analysis.concept_name(alias) for alias in cycle]
    path_str = " -> ".join(f"{alias} ({name})" for alias, name in zip(cycle, names, strict=True))
    path_str += f" -> {cycle[0]}"
    if "knows" in path_str:
        rel_name = f"Friend{names[0]}On{names[1]}"
        tbl_name = f"friend_{names[0].lower()}_on_{names[1].lower()}"
    else:
        rel_name = "".join(names) + "Cycle"
        tbl_name = "_".join(name.lower() for name in names) + "_cycle"

    k = len(cycle)

    def step(i: int, j: int) -> tuple[str, str, str]:
        return get_join_step_info(
            cycle[i], cycle[j], analysis.concept_refs, analysis.relationships, analysis.properties
        )

    tbl, first_src, prev_tgt = step(0, 1)
    joins = [f"FROM {tbl} t1"]
    tables = [tbl]
    for idx in range(1, k):
        next_idx = (idx + 1) % k
        tbl_i, src_i, tgt_i = step(idx, next_idx)
        tables.append(tbl_i)
        join = f"JOIN {tbl_i} t{idx + 1} ON t{idx}.{prev_tgt} = t{idx + 1}.{src_i}"
        if next_idx == 0:
            join += f" AND t{idx + 1}.{tgt_i} = t1.{first_src}"
        joins.append(join)
        prev_tgt = tgt_i
    first_upper, last_upper = names[0].upper(), names[-1].upper()
    select = f"SELECT t1.{first_src} AS {first_upper}1ID, t{k}.{prev_tgt} AS {last_upper}2ID"
    select_sql = " ".join([select, *(j.strip() for j in joins)])
    body = [f"  {select}", *(f"  {j}" for j in joins)]
    return [
        f"\n  Found a join cycle: {path_str}",
        "  -> High execution overhead in nested binary seeks. "
        "Propose materializing as a Relationship:",
        "  * Korvo Model Definition:",
        "  ```python",
        f"  {rel_name} = Relationship(",
        "      m, ",
        f'      "{{Concept:{names[0]}}} cycle {{Concept:{names[-1]}}}",',
        f'      mapped_to=JoinTable("{tbl_name}", "{first_upper}ID", "{last_upper}ID")',
        "  )",
        "  ```",
        *_materialise_options(tbl_name, body, select_sql, tables),
    ]


def _inequality_lines(rec_count: int, pattern: tuple, analysis: _Analysis) -> list[str]:
    a1, a2, p1, p2, prop_name = pattern
    concept1 = analysis.concept_name(a1)
    c1, c2 = analysis.concept(p1), analysis.concept(p2)
    owner_is_p1 = prop_name in c1.properties
    owner = c1 if owner_is_p1 else c2
    join_col = _property_column(owner.properties[prop_name], prop_name)
    p1_type, p2_type = c1._concept_name, c2._concept_name
    p1_table, p2_table = c1.table_name, c2.table_name
    p1_pk, p2_pk = get_pk(c1), get_pk(c2)
    r1 = next(rel for s, t, rel in analysis.relationships if s == p1 and t == a1)
    r2 = next(rel for s, t, rel in analysis.relationships if s == p2 and t == a2)
    p1_rel_table, p1_rel_col, tag_pk = get_rel_join_info(r1)
    p2_rel_table, p2_rel_col, _unused = get_rel_join_info(r2)
    rule_name = f"{p1_type}Shares{concept1}With{p2_type}"
    tbl_name = f"{p1_type.lower()}_shares_{concept1.lower()}_with_{p2_type.lower()}"
    p1_upper, p2_upper = p1_type.upper(), p2_type.upper()
    if owner_is_p1:
        join_condition = f"p1.{join_col} = p2.{p2_pk}"
    else:
        join_condition = f"p2.{join_col} = p1.{p1_pk}"
    select = f"SELECT p1.{p1_pk} AS {p1_upper}ID, p2.{p2_pk} AS {p2_upper}ID"
    joins = [
        f"FROM {p1_table} p1",
        f"JOIN {p2_table} p2 ON {join_condition}",
        f"JOIN {p1_rel_table} t1 ON t1.{p1_rel_col} = p1.{p1_pk}",
        f"JOIN {p2_rel_table} t2 ON t2.{p2_rel_col} = p2.{p2_pk} AND t2.{tag_pk} = t1.{tag_pk}",
    ]
    select_sql = " ".join([select, *joins])
    body = [f"  {select}", *(f"  {j}" for j in joins)]
    return [
        f"\n[Recommendation {rec_count}] Heavy Filter Inequality Pattern Detected!",
        f"  Query joins {p1} ({p1_type}) and {p2} ({p2_type}), both mapping to {concept1} "
        "through relationship joins,",
        f"  and filters with tag inequality {a1} != {a2}.",
        "  -> Suggest materializing tag intersections as a dynamic Datalog rule "
        "to bypass inequality checks:",
        "  * Korvo Model & Datalog Rule Definition:",
        "  ```python",
        f"  {rule_name} = Relationship(",
        "      m, ",
        f'      "{{Concept:{p1_type}}} shares_{concept1.lower()}_with {{Concept:{p2_type}}}",',
        f'      mapped_to=JoinTable("{tbl_name}", "{p1_upper}ID", "{p2_upper}ID")',
        "  )",
        f"  m.define({rule_name}(C, M)).where(",
        "      C.reply_to == M,",
        "      MessageTags(C, T),",
        "      MessageTags(M, T)",
        "  )",
        "  ```",
        *_materialise_options(
            tbl_name, body, select_sql, [p1_table, p2_table, p1_rel_table, p2_rel_table]
        ),
    ]


def _materialise_options(tbl_name: str, body: list, select_sql: str, tables: list) -> list[str]:
    """The three ways to materialise one join, as SQL: a table, an incremental view, a view."""
    return [
        "  * Backing Database SQL to Materialize:",
        "  ```sql",
        _OPTION_A,
        f"  CREATE TABLE {tbl_name} AS",
        *body,
        "  ;",
        "",
        *_incremental_view_option(tbl_name, select_sql, tables),
        "",
        _OPTION_C,
        f"  CREATE VIEW {tbl_name} AS",
        *body,
        "  ;",
        "  ```",
    ]
