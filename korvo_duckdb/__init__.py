"""korvo_duckdb: semantic modelling in Python over DuckDB.

A model is written in Korvo, an embedded language of concepts, properties,
relationships, rules and queries; the data lives in DuckDB tables and queries
are compiled to SQL by the ``drev`` engine extension that ships with the package.
"""

__version__ = "0.1.0"

from korvo_duckdb.catalog import Catalog
from korvo_duckdb.concept import Concept
from korvo_duckdb.model import Model
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.property import ForeignKey, Property
from korvo_duckdb.relationship import JoinTable, Relationship
from korvo_duckdb.std import (
    aggregates,
    bitstring_module,
    blob_module,
    constraints,
    datetime,
    enum_module,
    geometry_module,
    json_module,
    list_module,
    map_module,
    math,
    numbers,
    regex,
    ridero,
    strings,
    struct_module,
    system_module,
    union_module,
)
from korvo_duckdb.std.math import greatest, least, log2, log10
from korvo_duckdb.std.strings import md5, sha256
from korvo_duckdb.types import Any, Boolean, Date, DateTime, Float, Integer, Number, String

# The numbers module names what the package publishes of it.
for _name in numbers.PUBLIC_NAMES:
    globals()[_name] = getattr(numbers, _name)
del _name

__all__ = [
    "Any",
    "Boolean",
    "Catalog",
    "Concept",
    "Date",
    "DateTime",
    "Float",
    "ForeignKey",
    "Integer",
    "JoinTable",
    "Model",
    "Number",
    "Parameter",
    "Property",
    "Relationship",
    "String",
    # The standard library: its modules (all but `paths`), then the functions
    # published at the top.
    "strings",
    "math",
    "datetime",
    "aggregates",
    "ridero",
    "regex",
    "numbers",
    "constraints",
    "list_module",
    "struct_module",
    "json_module",
    "blob_module",
    "bitstring_module",
    "map_module",
    "union_module",
    "geometry_module",
    "enum_module",
    "system_module",
    "least",
    "greatest",
    "log10",
    "log2",
    "md5",
    "sha256",
    *numbers.PUBLIC_NAMES,
]
