"""What a load says exists: every entity it names is there, and is one.

A fact names an entity by its key (``visits(5, "Z")``), by a lookup of its
identity (``Port.lookup(code="Z")``) or by a lookup of other fields
(``Port.lookup(name="Zed")``). Written as it stands, a key of no entity is a
link to nothing, and a lookup that finds none writes NULL or drops the fact;
one that finds several has no single key. Each such name becomes a
`LookupClaim`, and a claim that does not hold refuses the whole load, naming
the call and the first values at fault.

A claim on a key given outright (the key itself, or a lookup of the whole
identity) does not change what is written: it is checked once the load's
writes are done, inside its transaction, so entities the same load creates
count, whatever their order. A lookup of other fields is resolved by the
statement that writes it, and is checked just before that statement runs.

>>> refuse_unmatched(model, [LookupClaim(Port, {"code": "Z"}, "model.define(...) names")])  # doctest: +SKIP
Traceback (most recent call last):
ValueError: model.define(...) names Port.lookup(code='Z'), which matches no Port. ...
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any

import duckdb

from korvo_duckdb.compiler.utils import get_pk_column
from korvo_duckdb.concept_helpers import ConceptReference
from korvo_duckdb.connection_lock import registered_frame, statement_lock_of
from korvo_duckdb.heavy_modules import pandas as pd
from korvo_duckdb.loader_helpers import (
    _WRITABLE_SCALARS,
    as_python_scalar,
    bind_value,
    execute_bound,
    quote_identifier,
)
from korvo_duckdb.loader_keys import key_type_sql, lookup_text, names_identity, stored_key_sql
from korvo_duckdb.loader_literal_frame import framed_column

__all__ = [
    "Claims",
    "LoadChecks",
    "LookupClaim",
    "claim",
    "claim_lookup",
    "defer_check",
    "literal_key",
    "load_checks",
    "load_running",
    "lookup_text",
    "names_nothing",
    "property_text",
    "refuse_unmatched",
    "relationship_text",
    "sets_text",
    "settle_claims",
]

# How many claims at fault a refusal shows.
_SHOWN = 5
# Claims checked by one VALUES statement when their values make no frame.
_VALUES_PER_STATEMENT = 512
# Fewer claims than this are checked over a VALUES list: registering a frame costs more.
_FRAME_CLAIMS = 64


@dataclass(frozen=True)
class LookupClaim:
    """`concept` has exactly one entity with these field values.

    `fields` maps field names (columns of the concept's table) to plain
    values; `key`, when given instead, is the entity's stored key itself.
    `what` opens the refusal: the call at fault and what it does with the
    entity ("model.define(Ship.new(...)) sets 'home' to").
    """

    concept: Any
    fields: dict | None
    what: str
    key: Any = None

    def text(self) -> str:
        """How the claim names its entity in a refusal."""
        if self.fields is None:
            return f"the {self.concept._concept_name} key {self.key!r}"
        return lookup_text(self.concept, self.fields)


def sets_text(concept: Any, field: str) -> str:
    """How a refusal names a field of a new entity: ``model.define(Ship.new(...)) sets 'home'``."""
    part = "the identity part " if field in concept.get_identity_scheme() else ""
    return f"model.define({concept._concept_name}.new(...)) sets {part}{field!r}"


def relationship_text(name: Any) -> str:
    """How a refusal names a relationship fact: ``model.define(...) of the relationship 'visits'``."""
    return f"model.define(...) of the relationship {str(name)!r}"


def property_text(prop: Any) -> str:
    """How a refusal names a property fact: ``model.define(...) of 'home'``."""
    return f"model.define(...) of {str(prop.name)!r}"


def names_nothing(value: Any) -> bool:
    """Whether a lookup value (or key) is missing: such a fact states no link at all."""
    return as_python_scalar(value) is None


# ----------------------------------------------------------------------
# Checking claims now
# ----------------------------------------------------------------------


class Claims:
    """Claims checked together: per concept and set of fields, each set of values once.

    Thousands of facts of one load name a few hundred entities; a claim is
    kept for each of these, as its first fact gives it.
    """

    __slots__ = ("groups",)

    def __init__(self, claims: Iterable[LookupClaim] = ()) -> None:
        self.groups: dict[tuple, dict[tuple, LookupClaim | tuple]] = {}
        for item in claims:
            if item.fields is None:
                self.key(item.concept, item.key, item.what)
            else:
                self.lookup(item.concept, item.fields, item.what)

    def lookup(self, concept: Any, fields: dict, what: str) -> None:
        """Claim that `concept` has one entity with these `fields` (a lookup's)."""
        self._add((id(concept), *fields), tuple(map(as_python_scalar, fields.values())),
                  (concept, fields, what, None))  # fmt: skip

    def key(self, concept: Any, key: Any, what: str) -> None:
        """Claim that `key` is the stored key of an entity of `concept`."""
        self._add((id(concept), None), (as_python_scalar(key),), (concept, None, what, key))

    def _add(self, shape: tuple, values: tuple, entry: tuple) -> None:
        group = self.groups.setdefault(shape, {})
        try:
            if values not in group:
                group[values] = entry
        except TypeError:  # a value no lookup can be made by (a list, a frame column)
            raise _not_plain(_claim_of(entry)) from None

    def merge(self, other: Claims) -> None:
        for shape, group in other.groups.items():
            into = self.groups.setdefault(shape, {})
            for values, entry in group.items():
                into.setdefault(values, entry)

    def clear(self) -> None:
        self.groups.clear()


def refuse_unmatched(model: Any, claims: Claims | Iterable[LookupClaim]) -> None:
    """Raise ValueError for the first claims that do not hold, checked now.

    Claims are checked in groups of one concept and one set of fields, a
    statement per group; a claim whose values include a missing one is no
    claim (the fact names no entity, and the loaders skip it).
    """
    if not isinstance(claims, Claims):
        claims = Claims(claims)
    for group in claims.groups.values():
        rows = [values for values in group if not any(value is None for value in values)]
        if not rows:
            continue
        distinct = [_claim_of(group[values]) for values in rows]
        for item, values in zip(distinct, rows, strict=True):
            if not all(isinstance(value, _WRITABLE_SCALARS) for value in values):
                raise _not_plain(item)
        faults = _faults(model, distinct, rows)
        if faults:
            raise ValueError(_refusal(distinct, faults))


def _not_plain(item: LookupClaim) -> ValueError:
    return ValueError(
        f"{item.what} {item.text()}, whose values are no plain values a "
        f"{item.concept._concept_name} could be looked up by. Give each as a literal, or as "
        "a column of model.data(df)."
    )


def _claim_of(entry: LookupClaim | tuple) -> LookupClaim:
    if isinstance(entry, LookupClaim):
        return entry
    concept, fields, what, key = entry
    return LookupClaim(concept, fields, what, key=key)


def _faults(model: Any, group: list[LookupClaim], rows: list[tuple]) -> list[tuple[int, int]]:
    """(position in `group`, number of entities found) of the first claims that do not hold;
    `rows` holds each claim's values, as plain values."""
    first = group[0]
    names = list(first.fields) if first.fields is not None else ["__key"]
    columns = {f"__f{k}": [row[k] for row in rows] for k in range(len(names))}
    framed = {name: framed_column(values) for name, values in columns.items()}
    try:
        if len(group) >= _FRAME_CLAIMS and all(s is not None for s in framed.values()):
            data = {"__i": pd.Series(range(len(group)), dtype="int64"), **framed}
            with registered_frame(model.con, pd.DataFrame(data), "__claims_") as view:
                return _fetch_faults(model, first, names, f"{view} AS __v")
        found: list[tuple[int, int]] = []
        for start in range(0, len(rows), _VALUES_PER_STATEMENT):
            chunk = rows[start : start + _VALUES_PER_STATEMENT]
            values = ", ".join(
                f"({start + i}, {', '.join(bind_value(v) for v in row)})"
                for i, row in enumerate(chunk)
            )
            aliases = ", ".join(["__i", *(f"__f{k}" for k in range(len(names)))])
            found.extend(_fetch_faults(model, first, names, f"(VALUES {values}) AS __v({aliases})"))
            if len(found) >= _SHOWN:
                break
        return sorted(found)[:_SHOWN]
    except duckdb.ConversionException as error:
        raise ValueError(
            f"{first.what} a {first.concept._concept_name} by a value its key cannot hold "
            f"({error}). Give the key as the {first.concept._concept_name} stores it."
        ) from error


def _fetch_faults(model: Any, first: LookupClaim, names: list, source: str) -> list:
    """(first position, entities found) of each distinct set of values a claim of `source`
    holds that does not hold, in the order given."""
    concept = first.concept
    table = quote_identifier(concept.table_name)
    pk = quote_identifier(get_pk_column(concept))
    values = ", ".join(f"__v.__f{k}" for k in range(len(names)))
    if first.fields is None or names_identity(concept, names):
        if first.fields is None:
            key = f"CAST(__v.__f0 AS {key_type_sql(concept)})"
        else:
            key = stored_key_sql(concept, {name: f"__v.__f{k}" for k, name in enumerate(names)})
        sql = (
            f"SELECT min(__v.__i), 0 FROM {source} WHERE NOT EXISTS (SELECT 1 FROM {table} "
            f"AS __t WHERE __t.{pk} = {key}) GROUP BY {values} ORDER BY 1 LIMIT {_SHOWN}"
        )
    else:
        matched = " AND ".join(
            f"__t.{quote_identifier(name)} = __v.__f{k}" for k, name in enumerate(names)
        )
        sql = (
            f"SELECT min(__i), __n FROM (SELECT __v.__i, {values}, count(__t.{pk}) AS __n "
            f"FROM {source} LEFT JOIN {table} AS __t ON {matched} GROUP BY __v.__i, {values} "
            f"HAVING count(__t.{pk}) <> 1) AS __v GROUP BY {values}, __n ORDER BY 1 "
            f"LIMIT {_SHOWN}"
        )
    with statement_lock_of(model.con):
        return [(int(i), int(n)) for i, n in execute_bound(model.con, sql).fetchall()]


def _refusal(group: list[LookupClaim], faults: list[tuple[int, int]]) -> str:
    position, count = faults[0]
    first = group[position]
    name = first.concept._concept_name
    if count == 0 and first.fields is None:
        problem = f"is the key of no {name}"
        advice = f"Create that {name} first, or correct the key."
    elif count == 0:
        problem = f"matches no {name}"
        advice = f"Create that {name} first, or correct the lookup."
    else:
        problem = f"matches {count} {name} entities, so it names no single one"
        advice = f"Look the {name} up by its identity."
    others = [group[p].text() for p, _ in faults[1:]]
    also = f" (so do {', '.join(others)})" if others else ""
    return (
        f"{first.what} {first.text()}, which {problem}{also}. Nothing of this load was "
        f"written. {advice}"
    )


# ----------------------------------------------------------------------
# Checks kept until a load's writes are done
# ----------------------------------------------------------------------


@dataclass
class LoadChecks:
    """The claims and checks a running load keeps for the end of its writes."""

    claims: Claims = field(default_factory=Claims)
    checks: list[Callable[[], None]] = field(default_factory=list)


_LOAD_CHECKS = "_load_checks"


@contextmanager
def load_checks(model: Any) -> Iterator[LoadChecks]:
    """The checks of the load running on `model`: its own when it is the outermost one."""
    fields = model.__dict__
    outer = fields.get(_LOAD_CHECKS)
    if outer is not None:
        yield outer
        return
    kept = fields[_LOAD_CHECKS] = LoadChecks()
    try:
        yield kept
    finally:
        fields.pop(_LOAD_CHECKS, None)


def load_running(model: Any) -> bool:
    """Whether a load is running on `model` (its checks kept for the end of its writes)."""
    return _LOAD_CHECKS in model.__dict__


def claim(model: Any, claims: Claims | Iterable[LookupClaim]) -> None:
    """Keep `claims` for the end of the running load's writes; check them now outside one."""
    kept = model.__dict__.get(_LOAD_CHECKS)
    if kept is None:
        refuse_unmatched(model, claims)
    else:
        kept.claims.merge(claims if isinstance(claims, Claims) else Claims(claims))


def defer_check(model: Any, check: Callable[[], None]) -> None:
    """Run `check` once the running load's writes are done; now outside one."""
    kept = model.__dict__.get(_LOAD_CHECKS)
    if kept is None:
        check()
    else:
        kept.checks.append(check)


def settle_claims(model: Any) -> None:
    """Check (and forget) what the running load kept so far."""
    kept = model.__dict__.get(_LOAD_CHECKS)
    if kept is None:
        return
    claims, checks = kept.claims, list(kept.checks)
    kept.claims = Claims()
    kept.checks.clear()
    refuse_unmatched(model, claims)
    _run_checks(checks)


def _run_checks(checks: list[Callable[[], None]]) -> None:
    """Run kept checks in order; checks in a row that offer the same `together`
    (a function taking them all) are asked through it at once."""
    index = 0
    while index < len(checks):
        together = getattr(checks[index], "together", None)
        if together is None:
            checks[index]()
            index += 1
            continue
        last = index + 1
        while last < len(checks) and getattr(checks[last], "together", None) is together:
            last += 1
        together(checks[index:last])
        index = last


def claim_lookup(model: Any, concept: Any, fields: dict, what: str) -> None:
    """Claim that a lookup of literal values names one entity: a lookup of the whole
    identity once the load's writes are done (its values are the key written), any
    other now (the write resolves it)."""
    needs = LookupClaim(concept, dict(fields), what)
    if names_identity(concept, fields):
        claim(model, [needs])
    else:
        refuse_unmatched(model, [needs])


def literal_key(value: Any) -> Any:
    """`value` as a key a claim can hold, or None when it is no plain value."""
    if isinstance(value, ConceptReference):
        # A lookup or a variable is no key; and asked for a scalar's members
        # ("item", "dtype") it would look for properties of those names.
        return None
    plain = as_python_scalar(value)
    return plain if isinstance(plain, _WRITABLE_SCALARS) else None
