# Casts and conversions (hashes, casts by type name, UUID and number parsing, raw
# SQL) and the inspection of properties declared with a `Number.size` decimal type.

from __future__ import annotations

import math
import re
from typing import Any

from korvo_duckdb.expression import FunctionCallExpression

# The names the package root re-exports; `float` and `raw_source` stay module members.
PUBLIC_NAMES = (
    "hash",
    "cast",
    "try_cast",
    "parse_uuid",
    "uuid_to_string",
    "parse_float",
    "parse_int64",
    "parse_int128",
    "decimal",
    "parse_decimal",
    "precision",
    "scale",
    "digits_to_bits",
    "size",
    "is_number",
    "parse",
)

_NO_DECIMAL_TYPE_MESSAGE = (
    "precision()/scale()/size()/is_number() require a property reference declared via "
    "Number.size(precision, scale)"
)
_NOT_A_DECIMAL_TYPE_PREFIX = "Expected a Number.size(precision, scale)-typed property, got type "
# Anchored at the start only, as `re.match` is: text after ")" is ignored.
_DECIMAL_TYPE_NAME = re.compile(r"Number\.size\((\d+),\s*(\d+)\)")
_BITS_PER_DECIMAL_DIGIT = math.log2(10)


def hash(val: Any) -> FunctionCallExpression:
    """A hash value computed from `val`."""
    return FunctionCallExpression("hash", [val])


def cast(val: Any, type_name: Any) -> FunctionCallExpression:
    """`val` cast to the SQL type named by `type_name`: ``cast(p.age, "VARCHAR")``.

    A value that cannot be cast makes the query fail; see `try_cast`.
    """
    return FunctionCallExpression("cast", [val, type_name])


def try_cast(val: Any, type_name: Any) -> FunctionCallExpression:
    """As `cast`, but NULL instead of an error when the value cannot be cast."""
    return FunctionCallExpression("try_cast", [val, type_name])


def parse_uuid(val: Any) -> FunctionCallExpression:
    """Text parsed into a UUID value, NULL on failure."""
    return FunctionCallExpression("parse_uuid", [val])


def uuid_to_string(val: Any) -> FunctionCallExpression:
    """A UUID value as its text form."""
    return FunctionCallExpression("uuid_to_string", [val])


def float(val: Any) -> FunctionCallExpression:
    """`val` cast to a floating-point (DOUBLE) value."""
    return FunctionCallExpression("float", [val])


def parse_float(val: Any) -> FunctionCallExpression:
    """Text parsed into a floating-point (DOUBLE) value, NULL on failure."""
    return FunctionCallExpression("parse_float", [val])


def parse_int64(val: Any) -> FunctionCallExpression:
    """Text parsed into a 64-bit integer, NULL on failure."""
    return FunctionCallExpression("parse_int64", [val])


def parse_int128(val: Any) -> FunctionCallExpression:
    """Text parsed into a 128-bit integer, NULL on failure."""
    return FunctionCallExpression("parse_int128", [val])


def decimal(val: Any, precision: Any, scale: Any) -> FunctionCallExpression:
    """`val` cast to DECIMAL(precision, scale)."""
    return FunctionCallExpression("decimal", [val, precision, scale])


def parse_decimal(val: Any, precision: Any, scale: Any) -> FunctionCallExpression:
    """Text parsed into a DECIMAL(precision, scale) value, NULL on failure."""
    return FunctionCallExpression("parse_decimal", [val, precision, scale])


def _decimal_type_params(number_concept: Any) -> tuple[int, int]:
    """(precision, scale) of the `Number.size` type declared for a property reference."""
    prop_obj = getattr(number_concept, "prop_obj", None)
    target_type = None if prop_obj is None else getattr(prop_obj, "target_type", None)
    type_name = target_type if isinstance(target_type, str) else getattr(target_type, "name", None)
    if not type_name:
        raise ValueError(_NO_DECIMAL_TYPE_MESSAGE)
    match = _DECIMAL_TYPE_NAME.match(type_name)
    if match is None:
        raise ValueError(_NOT_A_DECIMAL_TYPE_PREFIX + repr(type_name))
    return int(match.group(1)), int(match.group(2))


def precision(number_concept: Any) -> int:
    """The precision (total digits) of a `Number.size` property: ``precision(Product.price)``."""
    return _decimal_type_params(number_concept)[0]


def scale(number_concept: Any) -> int:
    """The scale (digits after the point) of a `Number.size` property."""
    return _decimal_type_params(number_concept)[1]


def digits_to_bits(num_digits: Any) -> int:
    """The number of bits needed for `num_digits` decimal digits: ``digits_to_bits(10) == 34``."""
    return math.ceil(num_digits * _BITS_PER_DECIMAL_DIGIT)


def size(number_concept: Any) -> int:
    """The number of bits the precision of a `Number.size` property needs."""
    return digits_to_bits(precision(number_concept))


def is_number(number_concept: Any) -> bool:
    """Whether the property reference was declared with a `Number.size` type."""
    try:
        _decimal_type_params(number_concept)
    except ValueError:
        return False
    return True


def parse(value: Any, number_concept: Any) -> FunctionCallExpression:
    """`value` parsed as a decimal of the property's own precision and scale:
    ``parse("999.99", Product.price)``."""
    precision_, scale_ = _decimal_type_params(number_concept)
    return parse_decimal(value, precision_, scale_)


def raw_source(lang: Any, source: Any) -> FunctionCallExpression:
    """Raw SQL text spliced into the compiled query unchanged: ``raw_source("sql", "1 + 1")``.

    `source` is raw SQL, written by the author of the query: it is neither
    escaped nor checked here, so never build it from outside input. It is the
    only way SQL text of a user reaches the compiled query. The engine takes it
    as one parenthesised expression: it refuses text that closes parentheses it
    did not open or leaves a quote or comment open, and text that DuckDB's parser
    does not read as one SELECT of one value. It is also how the list functions
    take their lambdas: ``list_filter(xs, raw_source("sql", "lambda x: x > 1"))``.
    `lang` must name SQL, the engine's only language.
    """
    if str(lang).lower() != "sql":
        raise ValueError(f'raw_source(): drev only understands lang="sql", got {lang!r}')
    return FunctionCallExpression("raw_source", [source])
