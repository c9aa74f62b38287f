"""The algebra a recursive property is aggregated by: `Semiring`, the built-ins,
the table that infers one from a rule's head, and the checks that a rule's data
keeps the fixpoint monotone.

    >>> IMPLICIT_SEMIRINGS[("MIN", "+")] is TROPICAL
    True
    >>> TROPICAL.get_sql_add()
    'LEAST({a}, {b})'
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterator
from typing import Any

from korvo_duckdb.compiler.datalog_helpers import get_dest_table
from korvo_duckdb.keyword_options import checked_options
from korvo_duckdb.sql_text import first_row, quote_identifier

__all__ = [
    "BOOLEAN",
    "COUNTING",
    "FUZZY",
    "GREATEST",
    "IMPLICIT_SEMIRINGS",
    "REAL",
    "SPANNING",
    "TROPICAL",
    "VITERBI",
    "Semiring",
    "format_zero_value",
    "verify_monotonicity",
]


class Semiring:
    """An algebra for a recursive property: addition `add_op` (an SQL aggregate)
    with identity `zero`, multiplication `mult_op` with identity `identity`.

    Equal semirings share a `name`. Fields are stored as given.

        >>> Semiring("longest", "MAX", "+", float("-inf"), 0)
        Semiring('longest', ⊕=MAX, ⊗=+)
    """

    @checked_options()
    def __init__(
        self,
        name: str,
        add_op: str,
        mult_op: str,
        zero: Any,
        identity: Any,
        p_stable: int | None = None,
        absorptive: bool = False,
        idempotent: bool = False,
        naturally_ordered: bool = True,
        sql_add: str | None = None,
        sql_mult: str | None = None,
        sql_order: str | None = None,
        sql_zero: str | None = None,
        epsilon: float | None = None,
        monotonicity_check: Callable[[Any, Any, Any], None] | None = None,
    ) -> None:
        self.name = name
        self.add_op = add_op
        self.mult_op = mult_op
        self.zero = zero
        self.identity = identity
        self.p_stable = p_stable
        self.absorptive = absorptive
        self.idempotent = idempotent
        self.naturally_ordered = naturally_ordered
        self.sql_add = sql_add
        self.sql_mult = sql_mult
        self.sql_order = sql_order
        self.sql_zero = sql_zero
        self.epsilon = epsilon
        self.monotonicity_check = monotonicity_check

    def get_sql_add(self) -> str:
        """SQL for a ⊕ b over the placeholders {a} and {b}."""
        if self.sql_add:
            return self.sql_add
        op = self.add_op.upper()
        if op == "MIN":
            return "LEAST({a}, {b})"
        if op == "MAX":
            return "GREATEST({a}, {b})"
        if op in ("SUM", "+"):
            return "({a} + {b})"
        if op == "OR":
            return "({a} OR {b})"
        return op + "({a}, {b})"

    def get_sql_mult(self) -> str:
        """SQL for a ⊗ b over {a} and {b}; the operator is matched as written."""
        if self.sql_mult:
            return self.sql_mult
        op = self.mult_op
        if op in ("+", "*"):
            return "({a} " + op + " {b})"
        if op in ("LEAST", "MIN"):
            return "LEAST({a}, {b})"
        if op in ("GREATEST", "MAX"):
            return "GREATEST({a}, {b})"
        if op == "AND":
            return "({a} AND {b})"
        return "({a} " + op + " {b})"

    def get_sql_order(self) -> str:
        """SQL for a ≤ b in the semiring's order."""
        if self.sql_order:
            return self.sql_order
        return "({a} >= {b})" if self.add_op.upper() == "MAX" else "({a} <= {b})"

    def get_sql_zero(self) -> str:
        """The SQL literal of the zero."""
        return self.sql_zero if self.sql_zero else format_zero_value(self.zero)

    def get_convergence_epsilon(self) -> float:
        """The tolerance under which a round's change counts as none."""
        if self.epsilon is not None:
            return self.epsilon
        return 0.0 if self.idempotent else 1e-06

    def is_convergent(self) -> bool:
        """Whether every program over this semiring reaches a fixpoint."""
        return self.p_stable is not None

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Semiring):
            return False
        return self.name == other.name

    def __ne__(self, other: object) -> bool:
        return not self == other

    def __hash__(self) -> int:
        return hash(self.name)

    def __repr__(self) -> str:
        return f"Semiring({self.name!r}, ⊕={self.add_op}, ⊗={self.mult_op})"


def format_zero_value(val: Any) -> str:
    """A scalar as SQL literal text: infinities as DOUBLE casts, booleans as TRUE/FALSE."""
    if isinstance(val, float) and math.isinf(val):
        return "'Infinity'::DOUBLE" if val > 0 else "'-Infinity'::DOUBLE"
    if isinstance(val, bool):
        return "TRUE" if val else "FALSE"
    return repr(val) if isinstance(val, float) else str(val)


# --------------------------------------------------------------------------
# Monotonicity checks
# --------------------------------------------------------------------------

_NUMERIC_TYPES = frozenset({"Float", "Integer", "Number"})
_PATH_COST = " (to guarantee adding an edge never decreases path cost)"
_SUM_CONVERGES = " (SUM-based accumulation must be monotonically non-decreasing to converge)"


def verify_monotonicity(model: Any, rule: Any, semiring: Any) -> None:
    """Run `semiring`'s own data check for `rule`, when it carries one."""
    check = getattr(semiring, "monotonicity_check", None)
    if check is not None:
        check(model, rule, semiring)


def _type_name(prop: Any) -> str:
    if hasattr(prop, "target_type"):
        target = prop.target_type
        name = getattr(target, "name", None)
        if isinstance(name, str):
            return name
        return target.__name__ if isinstance(target, type) else ""
    found = getattr(prop, "type", "")
    return found if isinstance(found, str) else ""


def _numeric_body_columns(model: Any, rule: Any) -> Iterator[tuple[str, str]]:
    """(table, column) of each numeric property the rule reads but does not write.

    Identity keys are left out: a condition such as ``a.id == 1`` names a row,
    and checking identifiers as weights would refuse sound programs.
    """
    heads = rule.head_properties
    for prop, _kind in rule.body_properties:
        if any(prop is head for head in heads) or _is_identity(model, prop):
            continue
        if _type_name(prop) in _NUMERIC_TYPES:
            yield get_dest_table(model, prop), getattr(prop, "column_name", None) or prop.name


def _is_identity(model: Any, prop: Any) -> bool:
    """Whether `prop` is a key its concept is identified by: an identifier, never a weight."""
    concept = getattr(model, "_concepts", {}).get(getattr(prop, "source_concept_name", None))
    keys = getattr(concept, "identify_by", None) or {}
    return getattr(prop, "name", None) in keys


def _capitalised(semiring: Any) -> str:
    name = str(semiring.name)
    return name[:1].upper() + name[1:].lower()


def _check_non_negative(
    model: Any, rule: Any, semiring: Any, value_noun: str, reason_suffix: str
) -> None:
    for table, column in _numeric_body_columns(model, rule):
        quoted = quote_identifier(column)
        row = first_row(
            model.con.execute(
                f"SELECT MIN({quoted}) FROM {quote_identifier(table)} WHERE {quoted} IS NOT NULL"
            )
        )
        if row and row[0] is not None and row[0] < 0:
            raise ValueError(
                f"Monotonicity violation: {_capitalised(semiring)} semiring requires non-negative "
                f"{value_noun}{reason_suffix}. Found negative value {row[0]} in '{table}.{column}'."
            )


def _check_unit_interval(model: Any, rule: Any, semiring: Any) -> None:
    for table, column in _numeric_body_columns(model, rule):
        quoted = quote_identifier(column)
        row = first_row(
            model.con.execute(
                f"SELECT MIN({quoted}), MAX({quoted}) FROM {quote_identifier(table)} "
                f"WHERE {quoted} IS NOT NULL"
            )
        )
        if row and row[0] is not None and row[1] is not None and (row[0] < 0.0 or row[1] > 1.0):
            raise ValueError(
                f"Monotonicity violation: {_capitalised(semiring)} semiring requires values in "
                f"range [0, 1]. Found values [{row[0]}, {row[1]}] in '{table}.{column}'."
            )


def _non_negative(noun: str, reason: str) -> Callable[[Any, Any, Any], None]:
    def check(model: Any, rule: Any, semiring: Any) -> None:
        _check_non_negative(model, rule, semiring, noun, reason)

    return check


# --------------------------------------------------------------------------
# The built-ins
# --------------------------------------------------------------------------

BOOLEAN = Semiring(
    name="boolean", add_op="OR", mult_op="AND", zero=False, identity=True, p_stable=0,
    absorptive=True, idempotent=True, sql_zero="FALSE",
)  # fmt: skip
TROPICAL = Semiring(
    name="tropical", add_op="MIN", mult_op="+", zero=math.inf, identity=0, p_stable=1,
    idempotent=True, sql_zero="'Infinity'::DOUBLE",
    monotonicity_check=_non_negative("weights", _PATH_COST),
)  # fmt: skip
VITERBI = Semiring(
    name="viterbi", add_op="MAX", mult_op="*", zero=0.0, identity=1.0, p_stable=1,
    idempotent=True, sql_zero="0.0", monotonicity_check=_check_unit_interval,
)  # fmt: skip
SPANNING = Semiring(
    name="spanning", add_op="MAX", mult_op="LEAST", zero=-math.inf, identity=math.inf,
    p_stable=1, absorptive=True, idempotent=True, sql_zero="'-Infinity'::DOUBLE",
)  # fmt: skip
COUNTING = Semiring(
    name="counting", add_op="SUM", mult_op="*", zero=0, identity=1, sql_zero="0",
    monotonicity_check=_non_negative("values", _SUM_CONVERGES),
)  # fmt: skip
REAL = Semiring(
    name="real", add_op="SUM", mult_op="*", zero=0.0, identity=1.0, p_stable=1,
    sql_zero="0.0", epsilon=1e-06, monotonicity_check=_non_negative("values", _SUM_CONVERGES),
)  # fmt: skip
FUZZY = Semiring(
    name="fuzzy", add_op="MAX", mult_op="MIN", zero=0.0, identity=1.0, p_stable=1,
    absorptive=True, idempotent=True, sql_mult="LEAST({a}, {b})", sql_zero="0.0",
    monotonicity_check=_check_unit_interval,
)  # fmt: skip
# The fold of a property that several rules write plain values into: each key
# keeps the greatest value any rule gives it (one rule giving a key several
# values is set aside by the engine). Never inferred from a head aggregate, so it is
# not a value of IMPLICIT_SEMIRINGS; it has no propagation of its own.
GREATEST = Semiring(
    name="greatest", add_op="MAX", mult_op="MAX", zero=None, identity=None, p_stable=0,
    absorptive=True, idempotent=True, sql_zero="NULL",
)  # fmt: skip

IMPLICIT_SEMIRINGS: dict[tuple[str, str], Semiring] = {
    ("MIN", "+"): TROPICAL,
    ("MAX", "*"): VITERBI,
    ("MAX", "LEAST"): SPANNING,
    ("SUM", "*"): REAL,
    ("MAX", "MIN"): FUZZY,
    ("SUM", "+"): COUNTING,
}
