"""Primitive types of the Korvo DSL, their resolvers and primitive variables.

A type names the kind of plain value a column holds and carries its DuckDB
type. Interpolated into a reading it becomes a placeholder:

    >>> f"{Person} has {Float:price}"
    '{Concept:Person} has {Primitive:Float:price}'

Declarations meet types as objects, as names ("Integer") or as decimal texts
("Number.size(38,14)"); the resolvers below turn every form into one answer so
that property, relationship, identity and loader code agree.
"""

from __future__ import annotations

import difflib
import itertools
import math
import numbers
import re
import uuid
from decimal import Decimal

from korvo_duckdb.expression import BaseExpression, Expression, caller_is_internal_ast_code
from korvo_duckdb.keyword_options import whole_number
from korvo_duckdb.node_kinds import registers_kind


class Type:
    """A primitive type: its logical `name` and the DuckDB `sql_type` it maps to."""

    def __init__(self, name: str, sql_type: str) -> None:
        self.name = name
        self.sql_type = sql_type

    def ref(self, alias: object = None) -> PrimitiveReference:
        """A variable of this type for readings and rules: ``Integer.ref("age")``.

        Without an alias the variable gets a generated name, "val_ref_" and eight
        hexadecimal digits, never handed out twice in one process.
        """
        if alias is None:
            alias = _fresh_anonymous_variable_name()
        return PrimitiveReference(self, alias)

    def __str__(self) -> str:
        return f"{{Primitive:{self.name}}}"

    def __repr__(self) -> str:
        return str(self.name)

    def __format__(self, format_spec: str) -> str:
        if format_spec:
            return f"{{Primitive:{self.name}:{format_spec}}}"
        return f"{{Primitive:{self.name}}}"


Float = Type("Float", "DOUBLE")
Integer = Type("Integer", "BIGINT")
String = Type("String", "VARCHAR")
Boolean = Type("Boolean", "BOOLEAN")
Date = Type("Date", "DATE")
DateTime = Type("DateTime", "TIMESTAMP")
Any = Type("Any", "DOUBLE")

# The names a declaration may spell as text. `Any` and decimals stay outside.
PRIMITIVE_TYPE_NAMES = {
    "Float": Float,
    "Integer": Integer,
    "String": String,
    "Boolean": Boolean,
    "Date": Date,
    "DateTime": DateTime,
}


class NumberType:
    """Maker of decimal types: ``Number.size(38, 14)`` is DECIMAL(38,14)."""

    def size(self, precision: object, scale: object) -> Type:
        """A new decimal type of the given precision (total digits, 1 to 38) and
        scale (digits after the point, 0 to the precision)."""
        check_decimal_size(precision, scale, f"Number.size({precision!r}, {scale!r})")
        return Type(f"Number.size({precision},{scale})", f"DECIMAL({precision},{scale})")


def check_decimal_size(precision: object, scale: object, call: str) -> None:
    """Refuse a decimal size DuckDB has no column type for.

    A property declared with one would have no column: every query reading it
    would fail, long after the declaration.
    """
    for value in (precision, scale):
        if whole_number(value) is None:
            raise TypeError(f"{call}: precision and scale are whole numbers, got {value!r}.")
    if not 1 <= precision <= 38:  # type: ignore[operator]
        raise ValueError(
            f"{call}: the precision (total digits) must be between 1 and 38, got {precision}."
        )
    if not 0 <= scale <= precision:  # type: ignore[operator]
        raise ValueError(
            f"{call}: the scale (digits after the point) must be between 0 and the "
            f"precision {precision}, got {scale}."
        )


Number = NumberType()

# Compiled on the first decimal text that resolve_type_role meets.
_NUMBER_SIZE_RE: re.Pattern[str] | None = None

_SQL_TYPE_DECIMAL_RE = re.compile(r"Number\.size\((\d+)\s*,\s*(\d+)\)")


def resolve_primitive_type_name(name: object) -> Type:
    """The primitive type of a name, or a ValueError that suggests a near miss."""
    if isinstance(name, str) and name in PRIMITIVE_TYPE_NAMES:
        return PRIMITIVE_TYPE_NAMES[name]
    hint = ""
    if isinstance(name, str):
        matches = difflib.get_close_matches(name, list(PRIMITIVE_TYPE_NAMES), n=1)
        if matches:
            hint = f" Did you mean {matches[0]!r}?"
    valid_names = ", ".join(sorted(PRIMITIVE_TYPE_NAMES))
    raise ValueError(
        f"Unrecognized primitive type name {name!r}.{hint} Valid names: {valid_names}."
    )


def resolve_sql_type(target_type: object, default: str = "VARCHAR") -> object:
    """The DuckDB column type for a declaration's target type.

    `target_type` may be None (giving `default`), a type object, a primitive
    name, "Any" or a decimal text such as "Number.size(10,2)".
    """
    if target_type is None:
        return default
    if hasattr(target_type, "sql_type"):
        return target_type.sql_type
    if isinstance(target_type, str) and target_type.startswith("Number.size("):
        match = _SQL_TYPE_DECIMAL_RE.match(target_type)
        if match:
            precision, scale = int(match.group(1)), int(match.group(2))
            check_decimal_size(precision, scale, target_type)
            return f"DECIMAL({match.group(1)},{match.group(2)})"
    if isinstance(target_type, str) and target_type == "Any":
        return "DOUBLE"
    return resolve_primitive_type_name(target_type).sql_type


def resolve_type_role(value: object) -> object:
    """A type object for an identity-scheme or type-role value, where one can be made.

    Primitive names and well-formed decimal texts become types; everything else
    (type objects, concepts, "Any", unknown names) comes back unchanged.
    """
    global _NUMBER_SIZE_RE
    if not isinstance(value, str):
        return value
    if value in PRIMITIVE_TYPE_NAMES:
        return PRIMITIVE_TYPE_NAMES[value]
    if value.startswith("Number.size("):
        if _NUMBER_SIZE_RE is None:
            _NUMBER_SIZE_RE = re.compile(r"^Number\.size\((\d+)\s*,\s*(\d+)\)$")
        match = _NUMBER_SIZE_RE.match(value)
        if match:
            return Type(value, f"DECIMAL({match.group(1)},{match.group(2)})")
    return value


# Generated variable names must never collide within a process: the library
# identifies primitive variables by name alone, so two anonymous variables with
# one name would silently become one. A per-process random start keeps names
# from looking alike across processes; the counter makes them unique.
_anonymous_name_start = uuid.uuid4().int
_anonymous_name_counter = itertools.count()


def _is_missing(value: object) -> bool:
    """None, NaN or a pandas missing marker: written as NULL, never refused."""
    if value is None or type(value).__name__ in ("NAType", "NaTType"):
        return True
    try:
        return bool(value != value)
    except (TypeError, ValueError):
        return False


def _is_boolean(value: object) -> bool:
    # numpy's Boolean scalar is no `bool` subclass: known by its class name.
    kind = type(value)
    return isinstance(value, bool) or (
        kind.__module__ == "numpy" and kind.__name__ in ("bool_", "bool")
    )


def _is_plain_scalar(value: object) -> bool:
    return isinstance(value, (str, bytes, numbers.Number)) or type(value).__module__ == "numpy"


def value_misfit(target_type: object, value: object) -> str | None:
    """Why a plain `value` would change or be refused when stored as `target_type`,
    or None when it fits.

    A number with a fraction would be rounded into an Integer column, one
    outside 64 bits overflows it, and 2 or "no" would be cast to a Boolean
    one; a decimal holds only so many digits before its point; DuckDB takes
    no integer beyond 128 bits and no text with a lone surrogate. Missing
    values (None, NaN) fit every type, as NULL; values that are not plain
    scalars (expressions, lookups, columns) are not judged here.
    """
    if type(value) is str and not (value.isascii() or _encodes(value)):
        return LONE_SURROGATE
    name = getattr(target_type, "name", target_type)
    if not isinstance(name, str) or not _is_plain_scalar(value) or _is_missing(value):
        return None
    if name == "Boolean":
        return None if _is_boolean(value) else "is not a Boolean"
    if _is_boolean(value):
        return None
    if name == "Integer":
        return _integer_misfit(value)
    if name.startswith("Number.size("):
        return _decimal_misfit(name, value)
    if isinstance(value, int) and not _INT128_MIN <= value <= _INT128_MAX:
        return OUTSIDE_HUGEINT_RANGE
    return None


def _encodes(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _integer_misfit(value: object) -> str | None:
    if isinstance(value, str):
        # DuckDB casts a text of digits; any other text it refuses or rounds.
        return None if _WHOLE_NUMBER_TEXT.fullmatch(value) else TEXT_NOT_A_WHOLE_NUMBER
    if isinstance(value, numbers.Integral):
        return None if _INT64_MIN <= value <= _INT64_MAX else OUTSIDE_INTEGER_RANGE
    if isinstance(value, (numbers.Real, Decimal)) or type(value).__module__ == "numpy":
        try:
            whole = math.isfinite(value) and value == math.floor(value)
        except (TypeError, ValueError):
            return None
        if not whole:
            return "is not a whole number"
        return None if _INT64_MIN <= value <= _INT64_MAX else OUTSIDE_INTEGER_RANGE
    return None


def _decimal_misfit(name: str, value: object) -> str | None:
    match = _SQL_TYPE_DECIMAL_RE.match(name)
    if match is None or not isinstance(value, (numbers.Real, Decimal)):
        return None
    digits = int(match.group(1)) - int(match.group(2))
    try:
        fits = abs(value) < 10**digits
    except (TypeError, ValueError):
        return None
    return None if fits else TOO_MANY_DIGITS


# An Integer column is DuckDB's BIGINT.
_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1
_INT128_MIN, _INT128_MAX = -(2**127), 2**127 - 1
OUTSIDE_INTEGER_RANGE = "lies outside the 64-bit integers (-2**63 to 2**63 - 1)"
OUTSIDE_HUGEINT_RANGE = "is larger than the 128-bit integers DuckDB takes"
TOO_MANY_DIGITS = "has more digits before the point than the decimal type holds"
TEXT_NOT_A_WHOLE_NUMBER = "is a text that is not a whole number"
_WHOLE_NUMBER_TEXT = re.compile(r"\s*[+-]?[0-9]+\s*")
LONE_SURROGATE = "holds a lone surrogate, which is no Unicode character"


def _fresh_anonymous_variable_name() -> str:
    number = (_anonymous_name_start + next(_anonymous_name_counter)) % (1 << 32)
    return f"{_ANONYMOUS_PREFIX}{number:08x}"


_ANONYMOUS_PREFIX = "val_ref_"
_ANONYMOUS_NAME = re.compile(r"val_ref_[0-9a-f]{8}")


def is_anonymous_variable_name(name: object) -> bool:
    """Whether `name` is one `Type.ref()` generated for a variable given no name."""
    return isinstance(name, str) and _ANONYMOUS_NAME.fullmatch(name) is not None


@registers_kind
class PrimitiveReference(BaseExpression):
    """A variable standing for a plain value of one primitive type.

    Interpolated into a reading it names its type and variable:

        >>> age = Integer.ref("age")
        >>> f"{Person} is {age} years old"
        '{Concept:Person} is {Primitive:Integer:age} years old'

    Inside the library a primitive variable is its name: references with one
    name hash alike and compare equal there, while user code's `==` builds a
    filter.
    """

    _child_fields = ()

    def __init__(self, type_obj: object, alias: object) -> None:
        self.type_obj = type_obj
        self.var_name = alias

    def __eq__(self, other: object) -> object:  # type: ignore[override]
        if other is self:
            return True
        if isinstance(other, PrimitiveReference) and caller_is_internal_ast_code():
            return self.var_name == other.var_name
        return Expression(self, "=", other)

    def __hash__(self) -> int:
        return hash(self.var_name)

    def _dedup_key(self) -> tuple:
        return ("PrimitiveReference", self.var_name)

    def __repr__(self) -> str:
        return str(self.var_name)

    def __format__(self, format_spec: str) -> str:
        if format_spec:
            return f"{{Primitive:{self.type_obj.name}:{self.var_name}:{format_spec}}}"
        return f"{{Primitive:{self.type_obj.name}:{self.var_name}}}"


def shown_value(value: object) -> str:
    """`value` as the user wrote it: a numpy scalar as its plain Python value."""
    item = getattr(value, "item", None)
    return repr(item() if callable(item) and type(value).__module__ == "numpy" else value)


def raise_unfit_value(
    call: str, what: str, label: str, type_name: str, example: str | None = None
) -> None:
    """Refuse a value its Integer or Boolean column would store changed.

    `call` names the DSL call, `what` says what is wrong with the value,
    `label` names the property and `example` shows a value that fits.
    """
    if what.endswith(LONE_SURROGATE):
        raise ValueError(
            f"{call}: {what}; DuckDB stores text as UTF-8. Decode the source with "
            "errors='replace', or drop the character."
        )
    if what.endswith((OUTSIDE_HUGEINT_RANGE, TOO_MANY_DIGITS)):
        raise ValueError(
            f"{call}: {what}; {label} is a {type_name} property, which cannot hold it. "
            "Declare it with a wider Number.size(precision, scale), or give a smaller value."
        )
    if type_name == "Integer" and what.endswith(TEXT_NOT_A_WHOLE_NUMBER):
        raise TypeError(
            f"{call}: {what}; {label} is an Integer property, which cannot hold it. Give a "
            "whole number (a number read from text: int(text)), or declare the property String."
        )
    if type_name == "Integer" and what.endswith(OUTSIDE_INTEGER_RANGE):
        raise ValueError(
            f"{call}: {what}; {label} is an Integer property, which cannot hold it. "
            "Declare the property Number.size(38,0) for larger whole numbers, or Float."
        )
    if type_name == "Integer":
        first = f"Round it first ({example})" if example else "Round it first"
        raise ValueError(
            f"{call}: {what}; {label} is an Integer property, which would store it rounded. "
            f"{first}, or declare the property Float."
        )
    raise TypeError(
        f"{call}: {what}; {label} is a Boolean property, which would store it cast to "
        "True or False. Give True or False (None for no value)."
    )
