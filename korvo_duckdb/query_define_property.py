"""Property values and primitive relationships stated by an unconditional define.

``model.where().define(Person.age(Person.birth_year + 1))`` sets the value for
every person present now, computed by one select and written by one UPDATE
per row (values as parameters, keys matched on every identity column).
Concept-valued properties write their key through the fact loader, which
honours where the key is stored (a column on either end, or a bridge).
Literal facts and looked-up subjects go to the loader as they are.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.compiler.utils import get_pk_column
from korvo_duckdb.expression import (
    Expression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from korvo_duckdb.loader import load_facts, property_label, refuse_unfit_value
from korvo_duckdb.loader_helpers import as_python_scalar, quote_identifier
from korvo_duckdb.query_define_entity import stored_value
from korvo_duckdb.query_define_relationship import apply_relationship_call
from korvo_duckdb.query_define_rows import reads_rows, select_frame
from korvo_duckdb.relationship import is_flag

__all__ = ["apply_property_or_primitive_relationship", "stated_flag"]


def apply_property_or_primitive_relationship(self: Any, cons: Any) -> None:
    """Write `cons`, a property call or a relationship call without a target concept."""
    flag = stated_flag(cons)
    if flag is not None:
        # Written as the relationship's call, whatever the spelling: the loader and the
        # select over rows place it where the flag is kept.
        apply_relationship_call(self, RelationshipCall(flag[0], [flag[1]]))
        return
    if not isinstance(cons, PropertyReferenceCall):
        apply_relationship_call(self, cons)
        return
    prop = cons.prop_ref.prop_obj
    source, value = cons.prop_ref.concept_ref, cons.target
    if isinstance(value, tuple) and len(value) == 2:
        source, value = value
    if not reads_rows(source) and not reads_rows(value):
        load_facts(self.model, [cons])
        return
    if getattr(prop, "is_concept_to_concept", False):
        _write_concept_valued(self, prop, source, value)
    else:
        label = property_label(cons.prop_ref, prop)
        refuse_unfit_value(prop, value, f"{label}(...)", label)
        _update_value_column(self, prop, source, value)


def stated_flag(cons: Any) -> tuple[Any, Any] | None:
    """(the flag, what it is stated of) when `cons` says a flag holds, in any spelling:
    ``Stop.hot(s)``, ``s.hot()``, ``s.hot(True)``, ``s.hot == True``; else None."""
    if isinstance(cons, PropertyReferenceCall):
        target = cons.target
        if not (target is True or (isinstance(target, tuple) and not target)):
            return None
        flag, subject = cons.prop_ref.prop_obj, cons.prop_ref.concept_ref
    elif type(cons) is RelationshipCall and len(cons.args) == 1:
        flag, subject = cons.rel, cons.args[0]
    elif (
        isinstance(cons, Expression)
        and cons.op in ("=", "==")
        and isinstance(cons.left, PropertyReference)
        and cons.right is True
    ):
        flag, subject = cons.left.prop_obj, cons.left.concept_ref
    else:
        return None
    return (flag, subject) if is_flag(flag) else None


def _source_concept(source: Any) -> Any:
    return source.__dict__.get("concept", source)


def _key_columns(concept: Any) -> list:
    scheme = concept.get_identity_scheme()
    return list(scheme) if len(scheme) > 1 else [get_pk_column(concept)]


def _update_value_column(self: Any, prop: Any, source: Any, value: Any) -> None:
    concept = _source_concept(source)
    keys = _key_columns(concept)
    # None writes NULL and an empty tuple marks a flag; neither is selected.
    selects_value = value is not None and not (isinstance(value, tuple) and not value)
    selected = [getattr(source, key) for key in keys]
    if selects_value:
        selected.append(stored_value(value))
    frame = select_frame(self, selected)
    column = prop.column_name or prop.name
    where = " AND ".join(f"{quote_identifier(key)} = ?" for key in keys)
    update_sql = (
        f"UPDATE {quote_identifier(concept.table_name)} SET {quote_identifier(column)} = ? "
        f"WHERE {where}"
    )
    params = []
    for row in frame.itertuples(index=False, name=None):
        key_values = [as_python_scalar(part) for part in row[: len(keys)]]
        if selects_value:
            written = as_python_scalar(row[len(keys)])
        else:
            written = None if value is None else True
        params.append([written, *key_values])
    if params:
        self.model.con.executemany(update_sql, params)


def _write_concept_valued(self: Any, prop: Any, source: Any, value: Any) -> None:
    frame = select_frame(self, [stored_value(source), stored_value(value)])
    if frame.empty:
        return
    wrapper = self.model.data(frame)
    load_facts(self.model, [RelationshipCall(prop, [wrapper["c0"], wrapper["c1"]])])
