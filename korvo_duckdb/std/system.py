# Information about the running database: query text, schema, user, version, transaction.

from __future__ import annotations

from korvo_duckdb.expression import FunctionCallExpression


def current_query() -> FunctionCallExpression:
    """The SQL text of the query that is being executed."""
    return FunctionCallExpression("current_query", [])


def current_schema() -> FunctionCallExpression:
    """The name of the current database schema."""
    return FunctionCallExpression("current_schema", [])


def current_user() -> FunctionCallExpression:
    """The name of the user of the current database session."""
    return FunctionCallExpression("current_user", [])


def version() -> FunctionCallExpression:
    """The version string of the underlying database engine."""
    return FunctionCallExpression("version", [])


def txid_current() -> FunctionCallExpression:
    """The identifier of the current transaction."""
    return FunctionCallExpression("txid_current", [])
