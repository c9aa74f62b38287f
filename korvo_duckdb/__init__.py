# korvo_duckdb: semantic modelling in Python over DuckDB. Importing the package
# binds its public names and runs no SQL; work on a database starts with Model().
# The import order is part of the contract: `concept_union` and `path` are bound
# over the submodules of the same names that earlier imports leave behind.
# ruff: noqa: E402, F401, I001, N802

__version__ = "0.1.0"

from korvo_duckdb.model import Model
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_union import concept_union
from korvo_duckdb.relationship import ForeignKey, JoinTable, Relationship, Property
from korvo_duckdb.types import Float, Integer, String, Boolean, Date, DateTime, Number, Any

Int = Integer
Int64 = Integer
Bool = Boolean


def Decimal(precision, scale):  # noqa: ANN001, ANN201 - a plain forwarder
    """The decimal type of the given precision and scale, which this library spells `Number.size`.

    >>> Decimal(12, 2).sql_type  # doctest: +SKIP
    'DECIMAL(12,2)'
    """
    return Number.size(precision, scale)


from korvo_duckdb.semantic_helpers import (
    select,
    where,
    define,
    require,
    not_,
    not_sql,
    union,
    concat,
    intersect,
    except_,
    alias,
    distinct,
    data,
    New,
    rank_asc,
    rank_desc,
)
from korvo_duckdb.std import (
    strings,
    math,
    datetime,
    aggregates,
    ridero,
    regex,
    numbers,
    constraints,
    list_module,
    struct_module,
    json_module,
    blob_module,
    bitstring_module,
    map_module,
    union_module,
    geometry_module,
    enum_module,
    system_module,
)
from korvo_duckdb.catalog import Catalog
from korvo_duckdb.std import aggregates as _aggregates_module
from korvo_duckdb.std.aggregates import per

# A standard-library module names what the package publishes of it in
# PUBLIC_NAMES; `per` of the aggregates module is published by name beside them.
_name = None
for _name in _aggregates_module.PUBLIC_NAMES:
    globals()[_name] = getattr(_aggregates_module, _name)
del _name

from korvo_duckdb.std import numbers as _numbers_module

for _name in _numbers_module.PUBLIC_NAMES:
    globals()[_name] = getattr(_numbers_module, _name)
del _name

from korvo_duckdb.std.math import least, greatest, log10, log2
from korvo_duckdb.std.strings import md5, sha256
from korvo_duckdb.reasoners.graph import Graph
from korvo_duckdb.compiler.datalog_compiler import Semiring, TROPICAL, VITERBI, SPANNING
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.fivm import fivm_bulk_load
from korvo_duckdb.query import get_active_model as _get_active_model
from korvo_duckdb.query import publish_public_names as _publish_public_names

# Queries name aggregate functions by these public names (pivot's `agg_func`):
# the aggregates alone, so that a name given as text cannot pick `define`, `data`
# or `Model` out of the package.
_publish_public_names({_name: globals()[_name] for _name in _aggregates_module.PUBLIC_NAMES})

__all__ = [
    "Parameter",
    "Model",
    "Concept",
    "concept_union",
    "Property",
    "ForeignKey",
    "JoinTable",
    "Relationship",
    "Float",
    "Integer",
    "Int",
    "Int64",
    "Bool",
    "data",
    "New",
    "rank_asc",
    "rank_desc",
    "Decimal",
    "String",
    "Boolean",
    "Date",
    "DateTime",
    "Number",
    "Any",
    "select",
    "where",
    "define",
    "require",
    "not_",
    "not_sql",
    "union",
    "concat",
    "intersect",
    "except_",
    "alias",
    "distinct",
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
    "Catalog",
    "per",
    "Graph",
    "path",
    "Semiring",
    "TROPICAL",
    "VITERBI",
    "SPANNING",
    "least",
    "greatest",
    "log10",
    "log2",
    "md5",
    "sha256",
    "fivm_bulk_load",
    *_aggregates_module.PUBLIC_NAMES,
    *_numbers_module.PUBLIC_NAMES,
]


def path(*args):  # noqa: ANN002, ANN201 - a plain forwarder
    """Global path pattern helper using the active model context."""
    return _get_active_model().path(*args)
