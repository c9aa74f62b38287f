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
from korvo_duckdb.types import Any, Boolean, Date, DateTime, Float, Integer, Number, String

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
]
