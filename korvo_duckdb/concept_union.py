"""Union concepts: one concept standing for the entities of several, through a view."""

from __future__ import annotations

from typing import Any

from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_schema import register_cte_concept
from korvo_duckdb.dsl_validation import CONCEPT_NAME_PATTERN
from korvo_duckdb.key_columns import get_pk_column
from korvo_duckdb.keyword_options import checked_options
from korvo_duckdb.property import Property
from korvo_duckdb.sql_text import first_row, quote_identifier, sql_string_literal

__all__ = ["concept_union"]

# Marks the views this function makes: only such a view may be replaced by a
# later declaration; any other object of the name belongs to the user.
_VIEW_COMMENT = "drev: union concept view"

_OBJECTS_OF_NAME_SQL = (
    "SELECT 'table', NULL FROM duckdb_tables() WHERE lower(table_name) = lower(?) "
    "AND ((database_name = current_database() AND schema_name = current_schema()) "
    "OR temporary) "
    "UNION ALL "
    "SELECT 'view', comment FROM duckdb_views() WHERE lower(view_name) = lower(?) "
    "AND ((database_name = current_database() AND schema_name = current_schema()) "
    "OR temporary) AND NOT internal"
)


@checked_options()
def concept_union(*concepts: Any, name: str | None = None) -> Concept:
    """Declare a union type over at least two concrete concepts, for use as a relationship's target.

    >>> Owner = concept_union(Individual, Organization)  # doctest: +SKIP
    >>> Account.owner = model.Relationship(  # doctest: +SKIP
    ...     f"{Account} is owned by {Owner:owner}", mapped_to=ForeignKey("owner_id")
    ... )

    The result is a synthetic, view-backed concept with `_is_concept_union`
    true (its view has the columns id and concept_type). It is usable directly
    inside an f-string through `Concept.__format__`, like any hand-declared
    concept, with no new reading grammar.
    """
    _check_members(concepts)
    model = concepts[0].model
    # The name becomes a concept's, written into readings ("{Concept:<name>} has id"),
    # so it is refused here, before the view is made, by the concept-name rule.
    if name and not (isinstance(name, str) and CONCEPT_NAME_PATTERN.fullmatch(name)):
        raise ValueError(
            "concept_union(...) name must be made of ASCII letters, digits and '_' only, "
            f"like every concept name, so that readings can name it; got {name!r}. Pass a "
            "plain name, e.g. concept_union(Individual, Organization, name='AccountOwner')"
        )
    view_name = name or "union_" + "_".join(c._concept_name.lower() for c in concepts)
    union_name, suffix = view_name, 1
    while union_name in model._concepts:
        suffix += 1
        union_name = f"{view_name}_{suffix}"

    con = model.con
    _refuse_foreign_object(con, union_name)
    member_pk_cols = {c._concept_name: get_pk_column(c) for c in concepts}
    branches = [
        f"SELECT CAST({quote_identifier(member_pk_cols[c._concept_name])} AS VARCHAR) AS id, "
        f"{sql_string_literal(c._concept_name)} AS concept_type FROM "
        f"{quote_identifier(c.table_name)}"
        for c in concepts
    ]
    body = "\nUNION ALL\n".join(branches)
    # Checked before the view exists, so a refused union leaves nothing behind.
    total, distinct_count = first_row(
        con.execute(f"SELECT count(*), count(DISTINCT id) FROM ({body}) AS members")
    )
    if total != distinct_count:
        names = ", ".join(c._concept_name for c in concepts)
        raise ValueError(
            f"concept_union({names}) members have {total - distinct_count} colliding id "
            "value(s) across their tables at declaration time -- union members must have "
            "disjoint identity values"
        )
    view = quote_identifier(union_name)
    con.execute(f"CREATE OR REPLACE VIEW {view} AS\n{body};").fetchall()
    try:
        con.execute(f"COMMENT ON VIEW {view} IS {sql_string_literal(_VIEW_COMMENT)}").fetchall()
        return _declare_union_concept(model, union_name, concepts, member_pk_cols)
    except BaseException:
        # The name was free in the registry, so an entry under it is this call's.
        model._concepts.pop(union_name, None)
        con.execute(f"DROP VIEW IF EXISTS {view}").fetchall()
        raise


def _check_members(concepts: tuple) -> None:
    if len(concepts) < 2:
        raise ValueError(
            f"concept_union(...) requires at least 2 concept types, got {len(concepts)}"
        )
    first_model = None
    for index, member in enumerate(concepts):
        if not isinstance(member, Concept):
            raise TypeError(
                f"concept_union(...) member {member!r} is not a concrete Concept -- "
                "primitive/value types cannot be union members"
            )
        if getattr(member, "_is_concept_union", False):
            raise NotImplementedError(
                f"concept_union(...) of a concept_union ({member._concept_name!r}) is not "
                "supported yet"
            )
        if member.identify_by and len(member.identify_by) != 1:
            raise ValueError(
                f"concept_union(...) member {member._concept_name!r} has a composite "
                "identify_by -- composite primary keys are not supported for union members in v1"
            )
        if index == 0:
            first_model = member.model
        elif member.model is not first_model:
            raise ValueError("concept_union(...) members must all belong to the same Model")
    names = [member._concept_name for member in concepts]
    if len(set(names)) != len(names):
        raise ValueError("concept_union(...) received the same concept more than once")


def _refuse_foreign_object(con: Any, union_name: str) -> None:
    """Refuse a name that a table, or a view this function did not make, already holds."""
    for kind, comment in con.execute(_OBJECTS_OF_NAME_SQL, [union_name, union_name]).fetchall():
        if kind == "view" and comment == _VIEW_COMMENT:
            continue
        raise ValueError(
            f"concept_union(...) cannot use the name {union_name!r}: the database already "
            f"holds a {kind} of that name that concept_union did not create, and replacing "
            "it would destroy it. Pass another name, e.g. "
            f"concept_union(..., name='{union_name}_union')"
        )


def _declare_union_concept(
    model: Any, union_name: str, concepts: tuple, member_pk_cols: dict
) -> Concept:
    union = Concept(model, union_name, table_name=union_name, sync=False)
    union._is_cte_backed = True
    union._is_concept_union = True
    union._union_members = {
        c._concept_name: (c.table_name, member_pk_cols[c._concept_name]) for c in concepts
    }
    p_id = Property(
        model, f"{{Concept:{union_name}}} has id", column_name="id", short_name="id", sync=False
    )
    union.properties["id"] = p_id
    p_type = Property(
        model,
        f"{{Concept:{union_name}}} has type",
        column_name="concept_type",
        short_name="concept_type",
        sync=False,
    )
    union.properties["concept_type"] = p_type
    register_cte_concept(model, union, {"id": p_id, "concept_type": p_type})
    compile_state_of(model).schema_changed()
    return union
