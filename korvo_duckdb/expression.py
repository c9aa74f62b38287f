"""Query-tree nodes of the Korvo DSL and the operators that build them.

Every filter, projection, rule body and requirement a user writes is built by
applying Python operators, attribute access and calls to concepts, variables,
property references and values; each such use builds one node here. Nodes are
passive: constructors store what they are given, and the rest of the library
reads their public fields by name and tells node kinds apart by class.

    >>> (Order.amount > 100) & Order.status.isin(["open", "held"])
    ((Order.amount > 100) & (Order.status in ['open', 'held']))

The concept, property, relationship and query modules all stand above this
one and import it. The few operations that must tell a concept, a variable or
a declared member apart, or make a variable, use the classes those modules
register in `node_kinds` when they are defined.
"""

from __future__ import annotations

import collections
import copy
import datetime
import functools
import re
import sys
from typing import Any

from korvo_duckdb import node_kinds, rpq
from korvo_duckdb.call_shape_checks import (
    in_stored_order,
    raise_if_argument_of_another_concept,
    raise_if_extra_index_roles_called,
    raise_if_index_role_in_target_position,
    raise_if_weighted_binary_call_omits_value,
)
from korvo_duckdb.ref_counter import next_ref_number

# --------------------------------------------------------------------------
# Messages users read. They name the DSL call at fault and what to write.
# --------------------------------------------------------------------------

_TRUTH_TEST_MESSAGE = (
    "Korvo expressions don't support Python's `and`/`or`/`not` (Python calls "
    "__bool__ on the operand(s), which can't be overloaded) -- use `&` for and, "
    "`|` for or, and not_(...)/`~` for not: (a & b) not (a and b), (a | b) not "
    "(a or b), not_(a)/~a not (not a)."
)

_NOT_IN_NONE_MESSAGE = (
    "not_in() received a list containing None -- SQL's NOT IN with a NULL in the "
    "list matches no rows at all (NULL comparisons are UNKNOWN, not False), which "
    "is almost never what 'exclude these values' means. Drop None from the list "
    "first, e.g. not_in([v for v in values if v is not None])."
)

_INVERT_NON_BOOLEAN_MESSAGE = (
    "~ binds tighter than comparison in Python: `~x > 25` parses as `(~x) > 25`, "
    "not `~(x > 25)` -- always parenthesize: `~(x > 25)`. ~ may only negate an "
    "already-boolean expression (a comparison, &/|-combination, or Boolean "
    "property/relationship) -- not_(...) has no precedence trap and is the safer "
    "default."
)

_NEGATED_ISIN_NONE_MESSAGE = (
    "this negates an isin([...]) call whose list contains None -- SQL's NOT IN "
    "with a NULL in the list matches no rows at all (NULL comparisons are "
    "UNKNOWN, not False), which is almost never what 'exclude these values' "
    "means. Drop None from the list first, e.g. isin([v for v in values if v is "
    "not None])."
)

_DISTINCT_TO_SQL_MESSAGE = "to_sql is only supported on DistinctExpression wrapping a Query object"

_UNION_TYPED_RPQ_MESSAGE = (
    "'{name}'.{method_name}() -- RPQ traversal through a concept_union(...)-typed "
    "relationship is not supported yet"
)

_ZERO_REPEAT_MESSAGE = (
    ".repeat(0) means 'exactly 0 hops', which is never useful -- use .star() for "
    "'0 or more' or .repeat(0, N) for a bounded range"
)

_COLLECTION_TYPES = (list, tuple, set, frozenset)

_ALREADY_DISTINCT = re.compile(r"\s*SELECT\s+DISTINCT\b", re.IGNORECASE)

# Operator texts whose node is a truth value; arithmetic is not.
_BOOLEAN_OPERATORS = frozenset({"in", "<", ">=", "<=", ">", "=", "==", "not in", "|", "&", "!="})

_INTERNAL_MODULE_PREFIX = "korvo_duckdb"


# --------------------------------------------------------------------------
# Concepts, variables and declared members, told apart by the classes they
# register in `node_kinds`.
# --------------------------------------------------------------------------


def _is_concept(value: Any) -> bool:
    return isinstance(value, node_kinds.Concept)


def _is_concept_reference(value: Any) -> bool:
    return isinstance(value, node_kinds.ConceptReference)


# Answers by the value's type, asked on every operator and attribute read. A
# type's answer cannot change once its class exists: a subclass of a package
# class is made after that class, so a type first asked about before the class
# registered is no subclass of it. Each memo is emptied when full, so types
# made on the fly cannot grow it unbounded.
_TYPE_ANSWERS_LIMIT = 4096
_CONCEPT_LIKE_BY_TYPE: dict[type, bool] = {}
_DECLARED_MEMBER_BY_TYPE: dict[type, bool] = {}


def _is_concept_like(value: Any) -> bool:
    cls = type(value)
    known = _CONCEPT_LIKE_BY_TYPE.get(cls)
    if known is None:
        known = isinstance(value, (node_kinds.Concept, node_kinds.ConceptReference))
        if len(_CONCEPT_LIKE_BY_TYPE) >= _TYPE_ANSWERS_LIMIT:
            _CONCEPT_LIKE_BY_TYPE.clear()
        _CONCEPT_LIKE_BY_TYPE[cls] = known
    return known


def _private_field(value: Any, name: str) -> Any:
    """``getattr(value, name, None)`` for an underscore `name`."""
    cls = type(value)
    # Concepts and variables of exactly these classes answer every underscore
    # name they do not hold with an AttributeError (raised by their
    # `__getattr__`), so such a read is their fields' lookup, without the
    # exception.
    if cls is node_kinds.Concept or cls is node_kinds.ConceptReference:
        return value.__dict__.get(name)
    return getattr(value, name, None)


# Operands that are certainly no declared member, tested first on the hot path.
_LITERAL_TYPES = frozenset({int, float, str, bool, type(None)})


def _is_declared_member(value: Any) -> bool:
    """Whether `value` is a model's `Property` or `Relationship` object."""
    # Kept this small: comparing with a literal, the commonest case, pays for
    # this frame alone.
    if type(value) in _LITERAL_TYPES:
        return False
    return _is_declared_member_by_type(value)


def _is_declared_member_by_type(value: Any) -> bool:
    cls = type(value)
    known = _DECLARED_MEMBER_BY_TYPE.get(cls)
    if known is None:
        known = isinstance(value, (node_kinds.Property, node_kinds.Relationship))
        if len(_DECLARED_MEMBER_BY_TYPE) >= _TYPE_ANSWERS_LIMIT:
            _DECLARED_MEMBER_BY_TYPE.clear()
        _DECLARED_MEMBER_BY_TYPE[cls] = known
    return known


def caller_is_internal_ast_code() -> bool:
    """Whether the code that applied a comparison belongs to this library.

    Must be called directly from an equality hook: it reads the frame two levels
    up (this function, the hook, then the comparing code) and answers true when
    that frame's module name starts with "korvo_duckdb". Container operations
    such as membership tests have no frame of their own, so for them the
    comparing code is whoever invoked the container operation. Never raises an
    ordinary exception; an unreadable frame counts as user code.
    """
    try:
        module_name = sys._getframe(2).f_globals.get("__name__", "")
        return module_name.startswith(_INTERNAL_MODULE_PREFIX)
    except Exception:
        return False


# --------------------------------------------------------------------------
# The root of every node.
# --------------------------------------------------------------------------


class ArithmeticOperators:
    """`+`, `-`, `*` and `/` (and the reflected `+`, `-`, `*`) building `Expression`
    nodes; shared by every expression node and by relationships."""

    def __add__(self, other: Any) -> Expression:
        return Expression(self, "+", other)

    def __sub__(self, other: Any) -> Expression:
        return Expression(self, "-", other)

    def __mul__(self, other: Any) -> Expression:
        return Expression(self, "*", other)

    def __truediv__(self, other: Any) -> Expression:
        return Expression(self, "/", other)

    # Reflected forms keep the written order: 5 - a is five minus a.
    def __radd__(self, other: Any) -> Expression:
        return Expression(other, "+", self)

    def __rsub__(self, other: Any) -> Expression:
        return Expression(other, "-", self)

    def __rmul__(self, other: Any) -> Expression:
        return Expression(other, "*", self)


class BaseExpression(ArithmeticOperators):
    """Root of every query-tree node: operators build nodes, never values.

    Comparisons, arithmetic, `&` and `|` build `Expression` nodes; `~` negates a
    boolean-valued node; truth testing raises, so `and`, `or`, `not` and `if`
    cannot silently misbehave on a node.

        >>> Person.age >= 18
        (Person.age >= 18)
    """

    # Each node class lists the fields that hold its children (the compiler's tree
    # module reads them); None means undeclared, which the walkers refuse.
    _child_fields: tuple[str, ...] | None = None

    # A plain literal is judged against a typed property here, where the
    # comparison is written: DuckDB would only refuse it when the query runs.
    def __gt__(self, other: Any) -> Expression:
        if type(other) in _JUDGED_LITERAL_TYPES:
            refuse_unfit_literal(self, ">", other)
        return Expression(self, ">", other)

    def __lt__(self, other: Any) -> Expression:
        if type(other) in _JUDGED_LITERAL_TYPES:
            refuse_unfit_literal(self, "<", other)
        return Expression(self, "<", other)

    def __ge__(self, other: Any) -> Expression:
        if type(other) in _JUDGED_LITERAL_TYPES:
            refuse_unfit_literal(self, ">=", other)
        return Expression(self, ">=", other)

    def __le__(self, other: Any) -> Expression:
        if type(other) in _JUDGED_LITERAL_TYPES:
            refuse_unfit_literal(self, "<=", other)
        return Expression(self, "<=", other)

    def __eq__(self, other: Any) -> Any:  # type: ignore[override]
        # The library's own tree walks compare nodes with declared members and
        # need a plain answer; user code writing the same thing wants a filter.
        # Only that case pays for the stack inspection.
        if other is self:
            return True
        if type(other) in _JUDGED_LITERAL_TYPES:
            refuse_unfit_literal(self, "==", other)
        elif _is_declared_member(other) and caller_is_internal_ast_code():
            return False
        return Expression(self, "=", other)

    def __ne__(self, other: Any) -> Any:  # type: ignore[override]
        if other is self:
            return False
        if type(other) in _JUDGED_LITERAL_TYPES:
            refuse_unfit_literal(self, "!=", other)
        elif _is_declared_member(other) and caller_is_internal_ast_code():
            return True
        return Expression(self, "!=", other)

    def __hash__(self) -> int:
        return id(self)

    def __bool__(self) -> bool:
        raise TypeError(_TRUTH_TEST_MESSAGE)

    def isin(self, collection: list | tuple | set | frozenset) -> Expression:
        """Membership in a collection of literals: ``Order.status.isin(["open"])``."""
        if not isinstance(collection, _COLLECTION_TYPES):
            raise TypeError(
                "isin() requires a list/tuple/set/frozenset, got " + type(collection).__name__
            )
        return Expression(self, "in", collection)

    def not_in(self, collection: list | tuple | set | frozenset) -> Expression:
        """Exclusion of a collection of literals; the collection may not hold None."""
        if not isinstance(collection, _COLLECTION_TYPES):
            raise TypeError(
                "not_in() requires a list/tuple/set/frozenset, got " + type(collection).__name__
            )
        if _holds_none(collection):
            raise ValueError(_NOT_IN_NONE_MESSAGE)
        return Expression(self, "not in", collection)

    def __rtruediv__(self, other: Any) -> Expression:
        return Expression(other, "/", self)

    # `|` between non-boolean values is also the default-value idiom
    # (optional value | fallback), so neither operator checks its operands.
    def __and__(self, other: Any) -> Expression:
        return Expression(self, "&", other)

    def __or__(self, other: Any) -> Expression:
        return Expression(self, "|", other)

    def _is_boolean_valued(self) -> bool:
        """Whether this node is a truth value by construction (consulted by `~`)."""
        if isinstance(self, Expression):
            return self.op in _BOOLEAN_OPERATORS
        if isinstance(
            self,
            (NegatedExpression, PresenceExpression, RelationshipCall, PropertyReferenceCall),
        ):
            # Relationship and traversal calls used as filters are existence checks.
            return True
        if _is_concept_like(self):
            return True
        if not isinstance(self, PropertyReference):
            return False
        return is_boolean_type(getattr(self.__dict__.get("prop_obj"), "target_type", None))

    def __invert__(self) -> NegatedExpression:
        # ~ binds tighter than comparisons, so ~x > 25 reaches here with a bare x.
        if not self._is_boolean_valued():
            raise TypeError(_INVERT_NON_BOOLEAN_MESSAGE)
        return NegatedExpression(self)

    def alias(self, alias_name: Any) -> AliasedExpression:
        """Name this value as a projected column: ``sum(Order.total).alias("revenue")``."""
        check_alias_name(alias_name)
        return AliasedExpression(self, alias_name)

    def as_bool(self) -> PresenceExpression:
        """Presence check (IS NOT NULL) of this value: ``Person.email.as_bool()``."""
        return PresenceExpression(self)


def is_boolean_type(target_type: Any) -> bool:
    """Whether a property's value type is Boolean: the `Boolean` type, or its name as text."""
    if target_type is None:
        return False
    type_name = getattr(target_type, "name", None)
    if isinstance(type_name, str) and type_name == "Boolean":
        return True
    return isinstance(target_type, str) and target_type.lower() == "boolean"


def _holds_none(collection: Any) -> bool:
    # By identity: `None in items` would call each node's `==`, which builds a
    # node and then fails its truth test.
    return any(item is None for item in collection)


# --------------------------------------------------------------------------
# Literals a typed property cannot be compared with, and alias names.
# --------------------------------------------------------------------------

# Only these literal types are judged; anything else (nodes, parameters, numpy
# scalars, None) passes untouched, so a comparison between nodes pays one set
# test.
_JUDGED_LITERAL_TYPES = frozenset(
    {int, float, str, bool, list, tuple, set, frozenset, dict, datetime.date, datetime.datetime}
)
_COLLECTION_LITERALS = (list, tuple, set, frozenset, dict)
_ORDERING_OPERATORS = frozenset({">", "<", ">=", "<="})
# DuckDB holds an integer literal as HUGEINT at most; a larger one becomes a
# BIGNUM, which a decimal column cannot be compared with.
_HUGEINT_MIN, _HUGEINT_MAX = -(2**127), 2**127 - 1
# Texts DuckDB reads as a Boolean, compared case-insensitively.
_BOOLEAN_TEXTS = frozenset({"true", "false", "t", "f", "yes", "no", "y", "n", "1", "0"})
# A date text holds a year, month and day separated by "-" or "/"; DuckDB also
# reads these words.
_DATE_TEXT = re.compile(r"\d\s*[-/]\s*\d")
_DATE_WORDS = frozenset({"infinity", "-infinity", "+infinity", "epoch"})
_INTEGER_TEXT = re.compile(r"[+-]?(0[xX][0-9a-fA-F]+|0[bB][01]+)")


def _text_reads_as_number(text: str, family: str) -> bool:
    """Whether DuckDB reads `text` as a number when comparing it with a `family` column."""
    stripped = text.strip()
    try:
        value = float(stripped)
    except ValueError:
        # Hexadecimal and binary texts are integers to DuckDB, nothing else.
        return family == "integer" and _INTEGER_TEXT.fullmatch(stripped) is not None
    # Infinities and NaN exist only as doubles.
    return family == "float" or value == value and value not in (float("inf"), float("-inf"))


def _literal_misfit(family: str, op: str, value: Any) -> tuple[type[Exception], str] | None:
    """(error class, why) when DuckDB would refuse comparing a `family` value with `value`."""
    kind = type(value)
    if kind in _COLLECTION_LITERALS:
        hint = " (to test membership, use .isin([...]))" if kind is not dict else ""
        return TypeError, f"a {kind.__name__}, not a single value{hint}"
    if family == "string":
        if kind is str:
            return None
        if isinstance(value, datetime.date):
            shown = "a date"
        else:
            shown = "a Boolean" if kind is bool else "a number"
        return TypeError, f"{shown}, not a text; compare it with a text such as {str(value)!r}"
    if kind is str:
        if family == "date":
            if _DATE_TEXT.search(value) or value.strip().lower() in _DATE_WORDS:
                return None
            return ValueError, "a text that is not a date; give a text such as '2024-01-31'"
        if family == "boolean":
            if value.lower() in _BOOLEAN_TEXTS:
                return None
            return ValueError, "a text that is not a Boolean; give True or False"
        if _text_reads_as_number(value, family):
            return None
        return ValueError, "a text that is not a number; give a number such as 10"
    if isinstance(value, datetime.date):
        return None if family == "date" else (TypeError, "a date")
    if family == "date":
        return TypeError, "not a date; give a datetime.date or a text such as '2024-01-31'"
    # What is left is a number or a Boolean against a number or Boolean column.
    if kind is int and family in ("decimal", "boolean"):
        if not _HUGEINT_MIN <= value <= _HUGEINT_MAX:
            return ValueError, "an integer too large for DuckDB to compare"
    if op in _ORDERING_OPERATORS and _unordered(family, kind):
        return TypeError, "of a kind that has no order against it"
    return None


def _unordered(family: str, kind: type) -> bool:
    """Whether DuckDB refuses ordering a `family` column against a `kind` literal."""
    if family == "boolean":
        return kind is float
    return kind is bool and family != "integer"


# Value family of a property's value type, memoised by the type object or name.
_FAMILY_BY_TARGET: dict[Any, str | None] = {}


def _family_of_target(target: Any) -> str | None:
    try:
        return _FAMILY_BY_TARGET[target]
    except (KeyError, TypeError):
        pass
    if isinstance(target, str):
        name = target
    else:
        # A primitive type object holds its name and DuckDB type; a concept does not.
        fields = getattr(target, "__dict__", {})
        name = fields.get("name") if "sql_type" in fields else None
    family = None
    if isinstance(name, str):
        family = _FAMILY_BY_TYPE_NAME.get(name)
        if family is None and name.startswith("Number.size("):
            family = "decimal"
    try:
        if len(_FAMILY_BY_TARGET) >= _TYPE_ANSWERS_LIMIT:
            _FAMILY_BY_TARGET.clear()
        _FAMILY_BY_TARGET[target] = family
    except TypeError:
        pass
    return family


_FAMILY_BY_TYPE_NAME = {
    "Integer": "integer",
    "Float": "float",
    "String": "string",
    "Boolean": "boolean",
    "Date": "date",
    "DateTime": "date",
}


def refuse_unfit_literal(node: Any, op: str, value: Any) -> None:
    """Refuse comparing `node` with a plain literal that DuckDB would refuse when run.

    Judged: a text that cannot be encoded, and for a property of a primitive
    value type, a literal DuckDB cannot compare with that type (a word against
    a number, a number against a text, a list against a single value). `op` is
    the operator as written, named in the message.
    """
    kind = type(value)
    if kind is str and not value.isascii():
        refuse_unencodable_text(op, value)
    if type(node) is not PropertyReference:
        return
    prop = node.__dict__.get("prop_obj")
    try:
        family = _FAMILY_BY_TARGET[prop.__dict__.get("target_type")]
    except (KeyError, TypeError, AttributeError):
        family = _family_of_target(getattr(prop, "__dict__", {}).get("target_type"))
    # The commonest comparisons (a number with a number column, a text with a
    # text column) end here.
    if family is None or kind in _ALWAYS_FITS[family]:
        return
    _refuse_misfit(node, prop, op, value, family)


# Literal types every value of which DuckDB compares with a family's column.
_ALWAYS_FITS = {
    "integer": frozenset({int, float, bool}),
    "float": frozenset({int, float}),
    "decimal": frozenset({float}),
    "string": frozenset({str}),
    "boolean": frozenset({bool}),
    "date": frozenset({datetime.date, datetime.datetime}),
}


def _refuse_misfit(node: Any, prop: Any, op: str, value: Any, family: str) -> None:
    if prop.__dict__.get("target_concept_name") is not None:
        return
    misfit = _literal_misfit(family, op, value)
    if misfit is None:
        return
    target = prop.__dict__.get("target_type")
    error, why = misfit
    type_name = target if isinstance(target, str) else target.name
    article = "an" if type_name[:1] in "AEIOU" else "a"
    raise error(
        f"{op}: {_reference_label(node)} is {article} {type_name} property and cannot be "
        f"compared with {value!r}, which is {why}."
    )


def _reference_label(node: Any) -> str:
    fields = node.__dict__
    owner = fields.get("concept_ref")
    concept = owner.__dict__.get("concept", owner) if owner is not None else None
    concept_name = concept.__dict__.get("_concept_name") if concept is not None else None
    if concept_name is None:
        # A declared member compared directly names no concept: its own record does.
        concept_name = getattr(fields.get("prop_obj"), "__dict__", {}).get("source_concept_name")
    name = fields.get("name")
    return f"{concept_name}.{name}" if concept_name else str(name)


def refuse_unencodable_text(call: str, text: str) -> None:
    """Refuse a text DuckDB cannot take: one holding a lone surrogate (not UTF-8)."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as exc:
        raise ValueError(
            f"{call}: the text {text!r} holds a lone surrogate ({text[exc.start]!r} at "
            f"position {exc.start}), which is no Unicode character and cannot be stored or "
            "compared; decode the source with errors='replace' or drop the character."
        ) from None


def check_alias_name(alias_name: Any) -> None:
    """Refuse a column name the result could not show as given.

    An empty name would be replaced by the expression's own, and names
    beginning "__" are reserved for the engine's hidden columns, which every
    result drops.
    """
    if not isinstance(alias_name, str):
        return
    if alias_name == "":
        raise ValueError("alias(...): the column name is empty; give a name such as 'total'.")
    if alias_name.startswith("__"):
        raise ValueError(
            f"alias({alias_name!r}): names beginning '__' are reserved for the engine's "
            f"hidden columns and never reach a result; use {alias_name.lstrip('_') or 'x'!r}."
        )
    if not alias_name.isascii():
        refuse_unencodable_text("alias(...)", alias_name)


# --------------------------------------------------------------------------
# Two-operand nodes.
# --------------------------------------------------------------------------


class Expression(BaseExpression):
    """A two-operand node: comparison, arithmetic, membership or logic.

    `left` and `right` are stored as given (nodes, literals, None or the caller's
    own collection object); `op` is the operator text, equality being "=".
    """

    _child_fields = ("left", "right")

    def __init__(self, left: Any, op: str, right: Any) -> None:
        self.left = left
        self.op = op
        self.right = right

    def __repr__(self) -> str:
        return f"({self.left} {self.op} {self.right})"


class ExistsExpression(Expression):
    """An existence test: a COUNT aggregate compared with zero.

    ``exists(Order).where(Order.customer(c))`` is ``count(...) != 0`` to every
    reader; the engine may answer it with an EXISTS sub-query. `where` and `per`
    refine the aggregate, which is both `left` and `_agg`.
    """

    def __init__(self, agg: Any, negate: Any) -> None:
        super().__init__(agg, "==" if negate else "!=", 0)
        self._agg = agg

    def where(self, *filters: Any) -> ExistsExpression:
        """The test over only the counted rows meeting `filters` too, as a new node."""
        return ExistsExpression(self._agg.where(*filters), self.op == "==")

    def per(self, *grouping: Any) -> ExistsExpression:
        """The test grouped also by `grouping`, as a new node."""
        return ExistsExpression(self._agg.per(*grouping), self.op == "==")


# --------------------------------------------------------------------------
# Negation and presence.
# --------------------------------------------------------------------------


def _contains_isin_with_none(expr: Any) -> bool:
    """Whether an `&`/`|` tree holds an "in" node over a collection with None.

    Negating such a tree would compile to NOT IN with a NULL, which matches no
    rows at all. Only "in" nodes are inspected, through any depth of `&`/`|`.
    """
    if expr is None or isinstance(expr, PropertyReference):
        # A reference has no operands, and probing it would start a traversal.
        return False
    op = getattr(expr, "op", None)
    if op == "in":
        right = getattr(expr, "right", None)
        return isinstance(right, _COLLECTION_TYPES) and _holds_none(right)
    if op == "&" or op == "|":
        if _contains_isin_with_none(getattr(expr, "left", None)):
            return True
        return _contains_isin_with_none(getattr(expr, "right", None))
    return False


class NegatedExpression(BaseExpression):
    """Logical negation, NOT (expr).

    With `strict_sql` false (what `~` and `not_` build) a negated equality also
    holds where the left operand is missing; with true it keeps SQL's
    three-valued NOT.
    """

    _child_fields = ("expr",)

    def __init__(self, expr: Any, strict_sql: bool = False) -> None:
        self.strict_sql = strict_sql
        if _contains_isin_with_none(expr):
            raise ValueError(_NEGATED_ISIN_NONE_MESSAGE)
        self.expr = expr

    def __repr__(self) -> str:
        return f"NOT ({self.expr})"


class PresenceExpression(BaseExpression):
    """The presence check, expr IS NOT NULL."""

    _child_fields = ("expr",)

    def __init__(self, expr: Any) -> None:
        self.expr = expr

    def __repr__(self) -> str:
        return f"({self.expr} IS NOT NULL)"


# --------------------------------------------------------------------------
# Aliases, function calls, traversal assertions and distinct.
# --------------------------------------------------------------------------


class AliasedExpression(BaseExpression):
    """A value projected under a name: expr AS alias_name."""

    _child_fields = ("expr",)

    def __init__(self, expr: Any, alias_name: Any) -> None:
        self.expr = expr
        self.alias_name = alias_name

    def __repr__(self) -> str:
        return f"{self.expr} AS {self.alias_name}"


class FunctionCallExpression(BaseExpression):
    """Represents a standard library or custom function call expression.

    `args` is the caller's list itself: ``FunctionCallExpression("least", [a, b])``.
    """

    _child_fields = ("args",)

    def __init__(self, func_name: str, args: list) -> None:
        self.func_name = func_name
        self.args = args

    def __repr__(self) -> str:
        return f"{self.func_name}(" + ", ".join(str(arg) for arg in self.args) + ")"


class PropertyReferenceCall(BaseExpression):
    """An active traversal assertion, such as ``Order.customer(Customer)``."""

    _child_fields = ("prop_ref", "target")

    def __init__(self, prop_ref: Any, target: Any) -> None:
        self.prop_ref = prop_ref
        self.target = target

    def __repr__(self) -> str:
        return f"{self.prop_ref}({self.target})"


class DistinctExpression(BaseExpression):
    """A DISTINCT projection of one or more expressions, or of a whole query."""

    _child_fields = ("exprs",)

    def __init__(self, exprs: Any) -> None:
        self.exprs = exprs

    def to_sql(self) -> str:
        """The SQL text of the one wrapped query, with DISTINCT added."""
        if len(self.exprs) != 1:
            raise NotImplementedError(_DISTINCT_TO_SQL_MESSAGE)
        wrapped = self.exprs[0]
        if isinstance(wrapped, PropertyReference):
            # Asking a reference for to_sql would start a chained traversal.
            raise NotImplementedError(_DISTINCT_TO_SQL_MESSAGE)
        try:
            wrapped_to_sql = wrapped.to_sql
        except AttributeError:
            raise NotImplementedError(_DISTINCT_TO_SQL_MESSAGE) from None
        sql = wrapped_to_sql()
        # A WITH clause, or SELECT followed by a line break, is left as it is;
        # so is a query already distinct, where a second DISTINCT is a syntax error.
        if not sql.strip().upper().startswith("SELECT ") or _ALREADY_DISTINCT.match(sql):
            return sql
        return re.sub(r"^\s*SELECT\b", "SELECT DISTINCT", sql, count=1, flags=re.IGNORECASE)

    def __repr__(self) -> str:
        return "DISTINCT " + ", ".join(str(expr) for expr in self.exprs)


# --------------------------------------------------------------------------
# Relationship calls.
# --------------------------------------------------------------------------


def _owner_alias(endpoint: Any) -> Any:
    """The variable name a navigation's source endpoint goes by, or None."""
    if _is_concept(endpoint):
        # A concept used directly has no alias field of its own; its name keeps
        # the derived variable name stable.
        return getattr(endpoint, "_concept_name", None)
    alias = getattr(endpoint, "alias", None)
    return alias if isinstance(alias, str) else None


def _resolve_navigated_endpoints(rel: Any, args: Any) -> Any:
    """Turn endpoints written as navigations (``s.base``) into variables.

    Serialisation names every endpoint by its variable alias and a navigation
    has none, so each of the first two endpoints that steps to a concept becomes
    a variable of that concept, named from the navigation itself so that one
    navigation always names one variable. If any navigation cannot be resolved,
    every endpoint stays as written.
    """
    if not getattr(rel, "is_concept_to_concept", True):
        return args
    resolved = list(args)
    for position in range(min(2, len(resolved))):
        endpoint = resolved[position]
        if not isinstance(endpoint, PropertyReference):
            continue
        fields = endpoint.__dict__
        prop = fields.get("prop_obj")
        if not getattr(prop, "is_concept_to_concept", False):
            continue
        if not getattr(prop, "target_concept_name", None):
            continue
        owner_alias = _owner_alias(fields.get("concept_ref"))
        if owner_alias is None:
            continue
        # The stored name, and a variable made directly: a target concept that
        # declares properties called "name" or "ref" must not change the result.
        alias_text = f"__nav_{owner_alias}_{fields.get('_name')}"
        try:
            resolved[position] = _navigation_variable(endpoint, alias_text)
        except Exception:
            return args
    return resolved


def _navigation_variable(navigation: PropertyReference, alias: str) -> Any:
    """The variable of a navigation's target concept under `alias`, reached through it."""
    variable = node_kinds.ConceptReference(navigation._registered_target(), alias)
    variable.relationship_path = navigation
    return variable


class RelationshipCall(BaseExpression):
    """A relationship applied to its endpoints: ``Edge(a, b)``, ``vpt(bh, s.base)``."""

    _child_fields = ("args",)

    def __init__(self, rel: Any, args: Any) -> None:
        self.rel = rel
        self.args = _resolve_navigated_endpoints(rel, args)
        self.is_optional = False

    def optional(self) -> RelationshipCall:
        """This call as a left outer join in its query, as a new node; this one is unchanged."""
        call = copy.copy(self)
        call.is_optional = True
        return call

    def __repr__(self) -> str:
        return f"{self.rel.name}(" + ", ".join(str(arg) for arg in self.args) + ")"


# --------------------------------------------------------------------------
# Property references: fields, navigation, call shapes and path patterns.
# --------------------------------------------------------------------------

_CALL_SPELLING = "direct call form Prop(source, target, value)"


def _properties_of(owner: Any) -> Any:
    properties = getattr(owner, "properties", None)
    return {} if properties is None else properties


def _extends_of(concept: Any) -> Any:
    parents = getattr(concept, "extends", None)
    return () if parents is None else parents


def _index_roles(prop: Any) -> list:
    roles = getattr(prop, "extra_primitive_roles", None)
    return list(roles) if roles else []


def is_ternary_relationship(prop: Any) -> bool:
    """Whether `prop` relates three concepts (``{C} bought {P} at {S}``) and carries no value.

    Its rows are (source, middle, target); a call of it names all three, in
    the reading's order.
    """
    roles = getattr(prop, "concepts_and_roles", None)
    return (
        bool(getattr(prop, "is_concept_to_concept", False))
        and isinstance(roles, list)
        and len(roles) == 3
        and getattr(prop, "target_type", None) is None
        and getattr(prop, "value_type", None) is None
    )


def _ternary_call(prop: Any, owner: Any, args: tuple) -> RelationshipCall:
    """The call of a ternary relationship with its three participants, in the reading's order.

    ``C.bought(P, S)`` and ``C.bought((P, S))`` are called on a source;
    ``C.bought(c, P, S)`` and ``C.bought(c, (P, S))`` name the source first.
    """
    if len(args) == 1 and isinstance(args[0], tuple) and len(args[0]) == 2:
        participants = (owner, *args[0])
    elif len(args) == 2 and isinstance(args[1], tuple) and len(args[1]) == 2:
        participants = (args[0], *args[1])
    elif len(args) == 2:
        participants = (owner, *args)
    elif len(args) == 3:
        participants = args
    else:
        participants = ()
    if len(participants) != 3 or any(isinstance(p, tuple) for p in participants):
        names = " ".join(str(name) for name, _ in prop.concepts_and_roles)
        raise TypeError(
            f"{prop.name!r} relates three concepts ({names}): call it with the other two, "
            f"e.g. Source.{prop.name}(Middle, Target), or with all three, "
            f"Source.{prop.name}(source, Middle, Target); {len(args)} argument(s) were given."
        )
    raise_if_argument_of_another_concept(prop, participants, from_source=True)
    return RelationshipCall(prop, participants)


def _get_model(ref: Any) -> Any:
    """The model behind a concept, a concept variable or any like object, or None."""
    # Concepts and variables refuse every underscore name by raising, so their
    # answers are read from their fields rather than probed for.
    # A variable without a model of its own answers with its concept's.
    while _is_concept_like(ref):
        fields = ref.__dict__
        model = fields.get("_model") or fields.get("model")
        if model is not None or "concept" not in fields:
            return model
        ref = fields["concept"]
    model = getattr(ref, "_model", None)
    if not model:
        model = getattr(ref, "model", None)
    if model is None and hasattr(ref, "concept"):
        concept = ref.concept
        model = getattr(concept, "_model", None) or getattr(concept, "model", None)
    return model


def _build_concept_ref(concept: Any) -> Any:
    """A fresh, automatically named variable of `concept`.

    The concept is never asked for its own `ref`: a declared property named ref
    would answer instead of the operation.
    """
    model = _get_model(concept)
    number = next_ref_number(model)
    variable = node_kinds.ConceptReference(concept, f"{concept._concept_name}_{number}")
    variable.__dict__["_auto_alias"] = True
    return variable


def _names_this_propertys_own_concept(prop_ref: Any, arg: Any) -> bool:
    """Whether `arg` denotes the concept `prop_ref` was reached through, or a subtype.

    Concepts match by name; the walk goes up `extends` from the argument only, so
    a supertype of the owner does not count.
    """
    if not _is_concept_like(arg):
        return False
    arg_concept = arg.concept if _is_concept_reference(arg) else arg
    owner = prop_ref.__dict__.get("concept_ref")
    if owner is None:
        return False
    owner_concept = owner.concept if _is_concept_reference(owner) else owner
    owner_name = getattr(owner_concept, "_concept_name", None)
    if owner_name is None:
        return False
    if getattr(arg_concept, "_concept_name", None) == owner_name:
        return True
    queue = collections.deque(_extends_of(arg_concept))
    visited: set[int] = set()
    while queue:
        ancestor = queue.popleft()
        if getattr(ancestor, "_concept_name", None) == owner_name:
            return True
        if id(ancestor) not in visited:
            visited.add(id(ancestor))
            queue.extend(_extends_of(ancestor))
    return False


def declares_direct_supertype(child: Any, parent: Any) -> bool:
    """Whether `child` lists `parent` among its direct parents, by identity.

    Never uses `==`: on concepts that builds a filter node, whose truth test raises.
    """
    return any(candidate is parent for candidate in _extends_of(child))


class PathPatternSteps:
    """Builders of path-pattern atoms, shared by relationships and by the property
    references that traverse them: ``knows.star()``, ``knows.repeat(1, 3)``.

    Each class decides in `_reject_union_typed_rpq` when a step cannot be a
    pattern atom.
    """

    def _reject_union_typed_rpq(self, method_name: str) -> None:
        raise NotImplementedError

    def repeat(self, min_hops: Any, max_hops: Any = None) -> Any:
        """Exactly `min_hops` hops, or `min_hops` to `max_hops`: ``knows.repeat(1, 3)``."""
        self._reject_union_typed_rpq("repeat")
        if max_hops is None:
            max_hops = min_hops
        if min_hops == 0 and max_hops == 0:
            raise ValueError(_ZERO_REPEAT_MESSAGE)
        return rpq.RepeatPattern(self, min_hops, max_hops)

    def label(self, name: Any = None) -> Any:
        """The path-pattern atom of this step, labelled `name` or its own name."""
        self._reject_union_typed_rpq("label")
        return rpq.Label(self, name)

    def star(self) -> Any:
        """Zero or more hops along this step."""
        self._reject_union_typed_rpq("star")
        return rpq.star(self)

    def plus(self) -> Any:
        """One or more hops along this step."""
        self._reject_union_typed_rpq("plus")
        return rpq.plus(self)

    def opt(self) -> Any:
        """Zero or one hop along this step."""
        self._reject_union_typed_rpq("opt")
        return rpq.opt(self)


# A step's target concept not looked up yet.
_UNRESOLVED = object()


class PropertyReference(BaseExpression, PathPatternSteps):
    """One step from a concept or variable along a property or relationship.

    ``Order.customer``, ``o.total``; calling it asserts a traversal
    (``Order.customer(Customer)``), reading past it continues the path
    (``Ticket.has_comment.author``), and ``ref("c")`` names the step's target.
    """

    # Operations a property declared on the step's target concept may hide from
    # user code. The interception is installed once, after the class body.
    _POTENTIALLY_SHADOWED_METHODS = frozenset(
        {"star", "repeat", "as_bool", "ref", "plus", "opt", "isin", "alias", "not_in", "label"}
    )

    _child_fields = ("concept_ref",)

    def __init__(self, concept_ref: Any, name: str, prop_obj: Any) -> None:
        # Straight into the fields: none of them is "semiring", the one name
        # `__setattr__` treats apart, and `name`'s descriptor stores it there.
        self.__dict__.update(concept_ref=concept_ref, name=name, _name=name, prop_obj=prop_obj)

    def __setattr__(self, attr: str, value: Any) -> None:
        # The semiring inference of recursive rules reads the property object,
        # so a semiring set on the reference must reach it too.
        if attr == "semiring":
            prop = self.__dict__.get("prop_obj")
            if prop is not None:
                prop.semiring = value
        object.__setattr__(self, attr, value)

    def _traversal_target_declares_property(self, name: str) -> bool:
        """Whether the step's target concept, or a direct parent of it, declares `name`."""
        target = self._target_concept()
        if target is None:
            return False
        if name in _properties_of(target):
            return True
        return any(name in _properties_of(parent) for parent in _extends_of(target))

    def _chained_lookup_can_resolve_name(self) -> Any:
        """Whether a chained read of "name" can find a property.

        Decided without making the implicit variable, so that reading a step's
        name draws no alias number when nothing is called "name" beyond it.
        Answers False, or the step's target concept as resolved on the way
        (`_UNRESOLVED` when the answer came before it), which counts as true.
        """
        fields = self.__dict__
        if fields.get("_name") == "predictions":
            endpoint = fields.get("concept_ref")
            if "predictions_name" in _properties_of(getattr(endpoint, "concept", endpoint)):
                return _UNRESOLVED
        if "name" in _properties_of(fields.get("prop_obj")):
            return _UNRESOLVED
        target = self._target_concept()
        if target is None:
            return False
        if "name" in _properties_of(target) or any(
            "name" in _properties_of(parent) for parent in _extends_of(target)
        ):
            return target
        # Further ancestors, or a member the concept itself resolves.
        try:
            return target if isinstance(target.name, PropertyReference) else False
        except AttributeError:
            return False

    # -- calls -------------------------------------------------------------

    def __call__(self, *args: Any) -> BaseExpression:
        """Build the node a call shape asks for (traversal, relationship check, subject)."""
        fields = self.__dict__
        prop = fields.get("prop_obj")
        count = len(args)
        if count == 0:
            return PropertyReferenceCall(self, True)
        for arg in args:
            # A fact holding such a text would be queued and then fail every
            # later statement; refused while the call is being written.
            if type(arg) is str and not arg.isascii():
                refuse_unencodable_text(f"{_reference_label(self)}(...)", arg)

        if is_ternary_relationship(prop):
            return _ternary_call(prop, fields.get("concept_ref"), args)
        args = in_stored_order(prop, args, dotted=count == 2)
        roles = _index_roles(prop)
        n_index = len(roles)
        concept_to_concept = bool(getattr(prop, "is_concept_to_concept", False))
        target_type = getattr(prop, "target_type", None)
        weighted_binary = concept_to_concept and (
            target_type is not None or getattr(prop, "value_type", None) is not None
        )

        if count == 1:
            (arg,) = args
            raise_if_argument_of_another_concept(prop, args)
            if (
                not concept_to_concept
                and not getattr(prop, "is_primitive_valued", False)
                and n_index == 0
                and _names_this_propertys_own_concept(self, arg)
            ):
                return RelationshipCall(prop, (arg,))
            if n_index > 0 and not concept_to_concept:
                raise TypeError(
                    f"{prop.name!r} is indexed by {_role_names(roles)}, so the dotted "
                    f"form takes {n_index + 1} arguments ({n_index} index value(s), "
                    "value); 1 was given."
                )
            return self._record_target(arg)

        raise_if_extra_index_roles_called(prop, count, 3, _CALL_SPELLING)
        if count == 3:
            raise_if_index_role_in_target_position(prop, args)
        raise_if_weighted_binary_call_omits_value(prop, args, _CALL_SPELLING)
        raise_if_argument_of_another_concept(prop, args)

        # Weighted-binary targets are (target, value, index values...).
        if count == n_index + 3 and concept_to_concept and target_type is not None:
            subject = PropertyReference(args[0], self._stored_name(), prop)
            return PropertyReferenceCall(subject, (args[1], args[-1], *args[2:-1]))

        dotted_index_args_are_not_concepts = not any(_is_concept_like(arg) for arg in args[1:-1])
        if dotted_index_args_are_not_concepts and count == n_index + 2 and weighted_binary:
            if target_type is not None:
                return PropertyReferenceCall(self, (args[0], args[-1], *args[1:-1]))
            return RelationshipCall(prop, (fields.get("concept_ref"), *args))

        if n_index > 0 and count not in (n_index + 3, n_index + 2) and weighted_binary:
            raise TypeError(
                f"{prop.name!r} is a weighted-binary relation indexed by "
                f"{_role_names(roles)}, so it takes {n_index + 3} arguments called "
                f"directly (source, target, {n_index} index value(s), value) or "
                f"{n_index + 2} called on an instance (target, {n_index} index "
                f"value(s), value); {count} were given."
            )

        if n_index > 0 and not concept_to_concept:
            is_direct = count == n_index + 2 and _names_this_propertys_own_concept(self, args[0])
            is_dotted = count == n_index + 1 and not any(_is_concept_like(a) for a in args)
            if is_direct:
                return RelationshipCall(prop, args)
            if is_dotted:
                return RelationshipCall(prop, (fields.get("concept_ref"), *args))
            raise TypeError(
                f"{prop.name!r} is indexed by {_role_names(roles)}, so it takes "
                f"{n_index + 2} arguments called directly (source, {n_index} index "
                f"value(s), value) or {n_index + 1} called on an instance ({n_index} "
                f"index value(s), value); {count} were given."
            )

        if (
            count == 2
            and not concept_to_concept
            and _names_this_propertys_own_concept(self, args[0])
        ):
            # Candidate.p(c, v): the subject moves into the reference.
            subject = PropertyReference(args[0], self._stored_name(), prop)
            return PropertyReferenceCall(subject, args[1])

        if concept_to_concept:
            return RelationshipCall(prop, args)
        return self._record_target(args)

    def _stored_name(self) -> Any:
        fields = self.__dict__
        return fields.get("name", fields.get("_name"))

    def _record_target(self, target: Any) -> PropertyReferenceCall:
        """Remember the asserted target, where chained traversal will look for it."""
        endpoint = self.__dict__.get("concept_ref")
        targets = _private_field(endpoint, "_traversed_targets")
        if targets is None:
            targets = {}
            try:
                endpoint._traversed_targets = targets
            except AttributeError:
                targets = None
        if targets is not None:
            targets[self.__dict__.get("_name")] = target
        self.active_target = target
        return PropertyReferenceCall(self, target)

    # -- chained traversal -------------------------------------------------

    def _target_concept(self) -> Any:
        """The registered concept this step leads to, or None."""
        fields = self.__dict__
        target_name = getattr(fields.get("prop_obj"), "target_concept_name", None)
        if not target_name:
            return None
        model = _get_model(fields.get("concept_ref"))
        if model is None:
            return None
        return model._concepts.get(target_name)

    def _implicit_target(self, target_concept: Any) -> Any:
        """The variable a chain continues from: the last asserted target, else a new one."""
        fields = self.__dict__
        recorded = _private_field(fields.get("concept_ref"), "_traversed_targets") or {}
        step_name = fields.get("_name")
        if step_name in recorded:
            candidate = recorded[step_name]
        else:
            candidate = fields.get("active_target")
        if isinstance(candidate, tuple) and candidate:
            candidate = candidate[0]
        if candidate is None:
            variable = _build_concept_ref(target_concept)
        elif _is_concept_reference(candidate):
            variable = candidate
        elif _is_concept(candidate):
            variable = _build_concept_ref(candidate)
        else:
            # Nothing asserted, or a value that is no concept (a literal, say):
            # a chain can only continue from a variable of the target concept.
            variable = _build_concept_ref(target_concept)
        variable.relationship_path = self
        return variable

    def _reached(self, variable: Any, name: str, prop: Any) -> PropertyReference:
        result = PropertyReference(variable, name, prop)
        result.__dict__["relationship_path"] = self
        return result

    def __getattr__(self, name: str) -> Any:
        # Only reached for names that are neither fields nor operations.
        return self._read_beyond(name)

    def _read_beyond(self, name: str, known_target: Any = _UNRESOLVED) -> Any:
        """What `name` reads on this step; `known_target` is the step's target if resolved."""
        fields = self.__dict__
        prop = fields.get("prop_obj")
        endpoint = fields.get("concept_ref")
        step_name = fields.get("_name")

        if name == "table_name":
            if hasattr(prop, "table_name"):
                return prop.table_name
            owner = getattr(prop, "concept", None)
            if owner is not None and hasattr(owner, "table_name"):
                return owner.table_name

        if step_name == "predictions":
            source = getattr(endpoint, "concept", endpoint)
            source_properties = _properties_of(source)
            prediction_name = "predictions_" + name
            if prediction_name in source_properties:
                return PropertyReference(endpoint, name, source_properties[prediction_name])

        own_properties = _properties_of(prop)
        if name in own_properties:
            target = self._target_concept() if known_target is _UNRESOLVED else known_target
            if target is not None:
                return self._reached(self._implicit_target(target), name, own_properties[name])

        if name == "relationship_path":
            raise AttributeError("PropertyReference has no attribute 'relationship_path'")

        target = self._target_concept() if known_target is _UNRESOLVED else known_target
        if target is not None and not (
            # Private and protocol names (copy, pickle, notebook display hooks)
            # are never properties; probing them must not make a variable.
            name.startswith("_") and not self._traversal_target_declares_property(name)
        ):
            variable = self._implicit_target(target)
            target_properties = _properties_of(target)
            if name in target_properties:
                return self._reached(variable, name, target_properties[name])
            for parent in _extends_of(target):
                parent_properties = _properties_of(parent)
                if name in parent_properties:
                    return self._reached(variable, name, parent_properties[name])
            return getattr(variable, name)

        raise AttributeError(f"PropertyReference '{step_name}' has no attribute '{name}'")

    def ref(self, alias: Any) -> Any:
        """A variable of this step's target concept: ``Order.customer.ref("c")``.

        With None the variable gets an automatic alias.
        """
        variable = self._registered_target().ref(alias)
        variable.relationship_path = self
        return variable

    def _registered_target(self) -> Any:
        """The step's target concept, or the ValueError `ref` reports without one."""
        fields = self.__dict__
        target_name = getattr(fields.get("prop_obj"), "target_concept_name", None)
        model = _get_model(fields.get("concept_ref"))
        target = None if model is None else model._concepts.get(target_name)
        if target is None:
            raise ValueError(
                f"Target concept '{target_name}' not found for property reference path"
            )
        return target

    def __repr__(self) -> str:
        # The stored name, read past the interception: displaying a reference
        # must never start a traversal or draw an alias number.
        return f"{self.__dict__.get('concept_ref')}.{self._stored_name()}"

    # -- path patterns ---------------------------------------------------

    def _reject_union_typed_rpq(self, method_name: str) -> None:
        prop = self.__dict__.get("prop_obj")
        if getattr(prop, "_is_union_typed", False):
            raise NotImplementedError(
                _UNION_TYPED_RPQ_MESSAGE.format(name=prop.name, method_name=method_name)
            )

    # The reference's own label, never a property called "label" on the target.
    def __rshift__(self, other: Any) -> Any:
        return PropertyReference.label(self) >> other

    def __rrshift__(self, other: Any) -> Any:
        return other >> PropertyReference.label(self)


def _role_names(roles: list) -> str:
    return ", ".join(str(role[1]) for role in roles)


# --------------------------------------------------------------------------
# Attribute interception: declared properties that collide with operations.
# --------------------------------------------------------------------------

_NOT_SHADOWED = object()


# The library's code that needs a reference's operations themselves, by module
# name relative to the package: how a name is matched, and what against.
_COMPILER_SIDE_MODULES = (
    ("starts", "compiler"),  # the compiler package, its modules included
    ("is", "query"),
    ("holds", "ast_serializer"),
    ("holds", "path_rewrite"),
    ("holds", "graph_rewrite"),
)


@functools.cache
def _is_compiler_module(module_name: str) -> bool:
    package = _INTERNAL_MODULE_PREFIX + "."
    if not module_name.startswith(package):
        return False
    relative = module_name[len(package) :]
    for match, name in _COMPILER_SIDE_MODULES:
        if match == "starts" and relative.startswith(name):
            return True
        if match == "is" and relative == name:
            return True
        if match == "holds" and name in relative:
            return True
    return False


# `_is_compiler_module` by module name, read with one dictionary lookup a frame.
_COMPILER_MODULE_ANSWERS: dict[str, bool] = {}


def _compiler_code_on_stack() -> bool:
    """Whether any frame on the calling thread's stack belongs to the compiler."""
    answers = _COMPILER_MODULE_ANSWERS
    frame = sys._getframe(1)
    while frame is not None:
        module_name = frame.f_globals.get("__name__", "")
        if type(module_name) is str:
            answer = answers.get(module_name)
            if answer is None:
                answer = answers[module_name] = _is_compiler_module(module_name)
        else:
            answer = isinstance(module_name, str) and _is_compiler_module(module_name)
        if answer:
            return True
        frame = frame.f_back
    return False


def _shadowing_answer(ref: PropertyReference, attr: str) -> Any:
    """What user code reads for `attr` when a declared property hides the member.

    Returns `_NOT_SHADOWED` when the ordinary member applies: on steps that do
    not join two concepts, when the target does not declare the name, and for
    every read made beneath the compiler, which needs the operations themselves.
    """
    prop = ref.__dict__.get("prop_obj")
    if prop is None or not getattr(prop, "is_concept_to_concept", False):
        return _NOT_SHADOWED
    target = _UNRESOLVED
    if attr == "name":
        target = ref._chained_lookup_can_resolve_name()
        if target is False:
            return _NOT_SHADOWED
    elif not ref._traversal_target_declares_property(attr):
        return _NOT_SHADOWED
    if _compiler_code_on_stack():
        return _NOT_SHADOWED
    try:
        return ref._read_beyond(attr, target)
    except AttributeError:
        return _NOT_SHADOWED


class _ShadowableOperation:
    """A reference operation that a same-named property of the target may hide."""

    def __init__(self, function: Any) -> None:
        self._function = function
        functools.update_wrapper(self, function)

    def __get__(self, ref: Any, owner: Any = None) -> Any:
        if ref is None:
            return self._function
        answer = _shadowing_answer(ref, self.__name__)
        if answer is _NOT_SHADOWED:
            return self._function.__get__(ref, owner)
        return answer


class _StoredName:
    """The reference's `name` field, which a target's property "name" may hide."""

    def __get__(self, ref: Any, owner: Any = None) -> Any:
        if ref is None:
            return self
        try:
            stored = ref.__dict__["name"]
        except KeyError:
            raise AttributeError("name") from None
        answer = _shadowing_answer(ref, "name")
        return stored if answer is _NOT_SHADOWED else answer

    def __set__(self, ref: Any, value: Any) -> None:
        ref.__dict__["name"] = value

    def __delete__(self, ref: Any) -> None:
        try:
            del ref.__dict__["name"]
        except KeyError:
            raise AttributeError("name") from None


# Only these eleven names are intercepted; every other read on a reference is
# an ordinary attribute read with no cost added.
PropertyReference.name = _StoredName()  # type: ignore[assignment]
for _operation_name in sorted(PropertyReference._POTENTIALLY_SHADOWED_METHODS):
    setattr(
        PropertyReference,
        _operation_name,
        _ShadowableOperation(getattr(PropertyReference, _operation_name)),
    )
del _operation_name
