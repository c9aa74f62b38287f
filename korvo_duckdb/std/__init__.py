# The Korvo standard library: one module per family of functions. Modules whose
# names would shadow builtins or the standard library in a wildcard import are
# bound here only under a `_module` name.
# Load order is part of the contract, so the imports below are not sorted.
# ruff: noqa: I001

from korvo_duckdb.std import strings
from korvo_duckdb.std import math
from korvo_duckdb.std import datetime
from korvo_duckdb.std import aggregates
from korvo_duckdb.std import ridero
from korvo_duckdb.std import regex
from korvo_duckdb.std import numbers
from korvo_duckdb.std import constraints
from korvo_duckdb.std import paths
from korvo_duckdb.std import list as list_module
from korvo_duckdb.std import struct as struct_module
from korvo_duckdb.std import json as json_module
from korvo_duckdb.std import blob as blob_module
from korvo_duckdb.std import bitstring as bitstring_module
from korvo_duckdb.std import map as map_module
from korvo_duckdb.std import union as union_module
from korvo_duckdb.std import geometry as geometry_module
from korvo_duckdb.std import enum_module
from korvo_duckdb.std import system as system_module

__all__ = [
    "paths",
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
]
