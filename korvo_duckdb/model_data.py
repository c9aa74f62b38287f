"""The model's table-producing operations: data tables and integer ranges.

Each puts rows into a real table of the model's database and returns a
`DataFrameWrapper` over them, the data source that queries join and filter:

- `data`: a caller's DataFrame, held as "df_" + a number (a table once SQL
  text names it; a load straight from it reads the frame's rows in place);
- `table`: an existing table, used as it is when it is local, else copied;
- `range_`: DuckDB's `range` as a table "drev_range_" + a number, or, when
  its bounds are properties of one concept, one range per row of that concept.

>>> model.range(0, Shift.days)  # doctest: +SKIP
"""

from __future__ import annotations

import math
import numbers
import re
from typing import Any

from korvo_duckdb import compiler
from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.compiler.catalog_sync import vouched_write
from korvo_duckdb.compiler.utils import extract_variables
from korvo_duckdb.concept import Concept
from korvo_duckdb.connection_lock import register_on, unregister_on, without_settling_of
from korvo_duckdb.expression import PropertyReference
from korvo_duckdb.heavy_modules import numpy as np
from korvo_duckdb.heavy_modules import pandas as pd
from korvo_duckdb.held_table_epochs import drop_before_statement
from korvo_duckdb.loader_helpers import (
    keep_frame_snapshot,
    quote_identifier,
    remember_frame_table,
)
from korvo_duckdb.sql_text import first_row
from korvo_duckdb.wrapper import DataFrameWrapper

__all__ = ["data", "range_", "table"]

_RANGE_ARITY_MESSAGE = (
    "range() takes 1 to 3 integer arguments: (stop) / (start, stop) / (start, stop, step)"
)
_TRAILING_OUTPUT_NAME = re.compile(r'\s+AS\s+"[^"]*"$')
# The only compiled shape a bound can be lifted from: one select item over one
# relation, nothing after it.
_SIMPLE_SELECT_LIST = re.compile(
    r'^\s*SELECT\s+(.*?)\s+FROM\s+("(?:[^"]|"")*"|\S+)\s*;?\s*$', re.DOTALL
)


# ----------------------------------------------------------------------
# Data tables
# ----------------------------------------------------------------------


def table(model: Any, table_name: str) -> DataFrameWrapper:
    """A data source over the table `table_name` (optionally schema- or database-qualified).

    A table of the connection's current schema is used as it is: its keys,
    constraints and defaults stay, and it is never rewritten. A table elsewhere
    is copied by SQL into a local table named by its last name part; an
    unrelated local table or view of that name is refused, never overwritten.
    """
    parts = _table_name_parts(table_name)
    name = parts[-1]
    qualified_sql = ".".join(quote_identifier(part) for part in parts)
    quoted_name = quote_identifier(name)
    con = model.con
    if not _names_current_schema(con, parts):
        copies = model.__dict__.setdefault("_table_copies", {})
        if copies.get(name.lower()) not in (None, qualified_sql.lower()) or (
            name.lower() not in copies and _local_object_exists(con, name)
        ):
            raise ValueError(
                f"Model.Table({table_name!r}) would copy the table into the local name "
                f"{name!r}, which already holds another table or view; it was left "
                "unchanged. Rename or drop the local one first."
            )
        verb = "CREATE OR REPLACE TABLE" if name.lower() in copies else "CREATE TABLE"
        con.execute(f"{verb} {quoted_name} AS SELECT * FROM {qualified_sql}").fetchall()
        copies[name.lower()] = qualified_sql.lower()
        qualified_sql = quoted_name
    df = con.execute(f"SELECT * FROM {qualified_sql}").df()
    return DataFrameWrapper(df, name=name, model=model)


def _table_name_parts(table_name: Any) -> list[str]:
    """The one to three dot-separated parts of a table name, each non-empty."""
    call = f"Model.Table({table_name!r})"
    if not isinstance(table_name, str):
        raise TypeError(f"{call}: the table name must be a string, e.g. Model.Table('orders').")
    if "\x00" in table_name:
        raise ValueError(f"{call}: the table name holds a NUL byte (\\x00); remove it.")
    parts = table_name.split(".")
    if len(parts) > 3 or not all(parts):
        raise ValueError(
            f"{call}: a table name is 'table', 'schema.table' or 'database.schema.table', "
            "each part non-empty, e.g. Model.Table('sales.orders')."
        )
    return parts


_FRAME_KINDS = "a pandas DataFrame, a pyarrow Table or RecordBatch, or a Polars DataFrame"


def _as_pandas_frame(model: Any, frame: Any) -> pd.DataFrame:
    """`frame` itself when it is a pandas DataFrame; an Arrow or Polars frame as a pandas
    frame over its own Arrow columns, so every type DuckDB reads from it (decimals,
    nested and dictionary columns, zoned time stamps, unsigned integers) is kept as it
    is; anything else refused, naming what is taken."""
    if isinstance(frame, pd.DataFrame):
        return frame
    if hasattr(frame, "__arrow_c_stream__") or type(frame).__module__.startswith(
        ("pyarrow", "polars")
    ):
        try:
            return _arrow_table_of(frame).to_pandas(types_mapper=pd.ArrowDtype)
        except (TypeError, ValueError, NotImplementedError, ImportError, AttributeError) as error:
            raise TypeError(
                f"model.data(...) could not read the {type(frame).__name__} it was given: {error}"
            ) from error
    raise TypeError(f"model.data(...) takes {_FRAME_KINDS}; got {type(frame).__name__}")


def _arrow_table_of(frame: Any) -> Any:
    """`frame` as one pyarrow Table: a Table, a RecordBatch, a reader of batches, a Polars
    frame, or anything that hands out an Arrow stream."""
    import pyarrow as pa  # an optional dependency, present whenever such a frame is

    if isinstance(frame, pa.Table):
        return frame
    if isinstance(frame, pa.RecordBatch):
        return pa.Table.from_batches([frame])
    if isinstance(frame, pa.RecordBatchReader):
        return frame.read_all()
    to_arrow = getattr(frame, "to_arrow", None)
    if type(frame).__module__.startswith("polars") and callable(to_arrow):
        return to_arrow()
    return pa.table(frame)


def data(model: Any, df: Any) -> DataFrameWrapper:
    """The frame `df` as a data source named "df_" + the model's next number.

    `df` is a pandas DataFrame, or a pyarrow Table or Polars DataFrame, which
    becomes one over the same Arrow columns, their types kept. The source holds
    the frame's rows as they are now: queries of the returned wrapper and loads
    from it read those rows, so an edit of the frame after this call reaches
    neither.

    Those rows are a private copy of the frame's columns, registered under the
    name; the table of that name is written when SQL text first names it (a
    query, a rule, `ref`). A load straight from the wrapper reads the copy in
    place, converted once by the statement that writes the facts, and so never
    pays for the table. A frame with a column of Python objects is written at
    once, since a copy of its cells would still share what they hold.
    """
    frame = _as_pandas_frame(model, df)
    model._df_counter = getattr(model, "_df_counter", 0) + 1
    name = f"df_{model._df_counter}"
    wrapper = DataFrameWrapper(frame, name=name, model=model)
    if _holds_python_objects(frame):
        _write_frame_table(model, wrapper, frame)
        return wrapper
    # An Arrow or Polars frame was made here, over immutable Arrow columns (some
    # of whose types pandas cannot copy). A pandas frame the caller holds is
    # copied shallowly: pandas copies on write, so a later edit of theirs makes
    # it new columns and leaves these be. An array the caller built the frame
    # over with copy=False is theirs to change, and is read as it is then.
    rows = frame if frame is not df else frame.copy(deep=False)
    register_on(model.con, name, rows)
    _name_reads_anew(model, name)
    keep_frame_snapshot(wrapper, name, rows)
    wrapper._write_table = lambda: _write_frame_table(model, wrapper, rows)
    return wrapper


def _holds_python_objects(frame: pd.DataFrame) -> bool:
    # numpy's object dtype alone: an Arrow column's dtype may hold types whose
    # numpy form pandas cannot name (and its questions about them raise)
    return any(isinstance(dtype, np.dtype) and dtype.kind == "O" for dtype in frame.dtypes)


def _name_reads_anew(model: Any, name: str) -> None:
    """After `name` was registered over a frame's rows, outside any statement: what
    reads the name may read other rows than before (were an object of that name
    left in the database, the registration now hides it), as after the drop of
    an object of that name. No object is dropped, so no foreign key is due."""
    compile_state_of(model).rows_replaced(name)
    con = model.con
    raw = getattr(con, "_con", None)
    if raw is not None:
        drop_before_statement(model, raw, None)
    forget_views = getattr(con, "_invalidate_fivm_view_memo", None)
    if callable(forget_views):
        forget_views()


def _write_frame_table(model: Any, wrapper: DataFrameWrapper, rows: pd.DataFrame) -> None:
    """The table named as `wrapper`, holding `rows`, which loads from it then read.

    An object the name already held (an earlier model's, on the same file) is
    dropped first, here rather than when `model.data` took the name: a load
    straight from the frame never writes the table, and so drops nothing, which
    leaves every foreign key as it was judged. The frame's registration steps
    aside meanwhile, so that the drop reaches the object it hides, and no rule
    is settled while the name reads nothing of the frame.
    """
    name = wrapper._wrapper_name
    q_name = quote_identifier(name)
    con = model.con
    with without_settling_of(con):
        unregister_on(con, name)
        try:
            _drop_table_or_view(model, q_name)
        finally:
            register_on(con, name, rows)
    model.con.execute(f"CREATE OR REPLACE TABLE {q_name} AS SELECT * FROM {q_name};").fetchall()
    remember_frame_table(model, wrapper, name)


def _names_current_schema(con: Any, parts: list) -> bool:
    """Whether the dotted name `parts` resolves to a table of the current schema."""
    if len(parts) == 1:
        return True
    database, schema = first_row(con.execute("SELECT current_database(), current_schema()"))
    qualifiers = [part.lower() for part in parts[:-1]]
    if len(qualifiers) == 2:
        return qualifiers == [database.lower(), schema.lower()]
    (only,) = qualifiers
    return only == schema.lower() or (only == database.lower() and schema.lower() == "main")


def _local_object_exists(con: Any, name: str) -> bool:
    row = first_row(
        con.execute(
            "SELECT count(*) FROM (SELECT table_name AS n, database_name AS d, schema_name AS s "
            "FROM duckdb_tables() UNION ALL SELECT view_name, database_name, schema_name "
            "FROM duckdb_views()) WHERE lower(n) = lower(?) AND d = current_database() "
            "AND s = current_schema()",
            [name],
        )
    )
    return bool(row and row[0])


def _drop_table_or_view(model: Any, q_name: str) -> None:
    # Either kind may hold the name (left by an earlier model on the same file);
    # dropping the wrong kind fails, which is expected and ignored. Only keys
    # over that one name can be broken by it, so the others are not judged again.
    name = q_name.rpartition(".")[2].strip('"')
    with vouched_write(model.con, name):
        for kind in ("TABLE", "VIEW"):
            try:
                model.con.execute(f"DROP {kind} IF EXISTS {q_name}").fetchall()
            except Exception:  # noqa: BLE001, S110 - the other kind holds the name, or nothing does
                pass


def _next_range_name(model: Any) -> str:
    model._range_counter = getattr(model, "_range_counter", 0) + 1
    return f"drev_range_{model._range_counter}"


# ----------------------------------------------------------------------
# Integer ranges
# ----------------------------------------------------------------------


def range_(model: Any, *args: Any) -> DataFrameWrapper:
    """A table of the integers of DuckDB's ``range(args)``, as a data source.

    Bounds that are properties of one concept make one range per row of it.
    """
    if not 1 <= len(args) <= 3:
        raise ValueError(_RANGE_ARITY_MESSAGE)
    args = tuple(_checked_bound(arg, args) for arg in args)
    _refuse_empty_step(args)
    concept = _sole_concept_in(args)
    if concept is not None:
        return _relational_range(model, concept, args)
    args_sql = ", ".join(str(int(arg)) for arg in args)
    name = _next_range_name(model)
    q_name = quote_identifier(name)
    _drop_table_or_view(model, q_name)
    model.con.execute(
        f"CREATE OR REPLACE TABLE {q_name} AS SELECT * FROM range({args_sql})"
    ).fetchall()
    df = model.con.execute(f"SELECT * FROM {q_name}").df()
    return DataFrameWrapper(df, name=name, model=model)


def _checked_bound(arg: Any, args: tuple) -> Any:
    """A plain bound as an int, an expression bound unchanged; anything else refused.

    A bound with a fraction, a boolean or a text would otherwise be cut to an
    integer silently: range(1.9) is not range(1).
    """
    call = f"Model.range({', '.join(repr(a) for a in args)})"
    if isinstance(arg, (bool, str, bytes)) or type(arg).__name__ == "bool_":
        raise TypeError(
            f"{call}: the bound {arg!r} is a {type(arg).__name__}; give a whole number "
            "or a property of a concept, e.g. Model.range(0, 10)."
        )
    if isinstance(arg, numbers.Integral):
        whole = int(arg)
    elif isinstance(arg, numbers.Real):
        value = float(arg)
        if not math.isfinite(value) or not value.is_integer():
            raise ValueError(
                f"{call}: the bound {arg!r} is not a whole number; range() counts in "
                f"integers. Round it first, e.g. Model.range({math.floor(value) if math.isfinite(value) else 0})."
            )
        whole = int(value)
    else:
        return arg
    if not _INT64_MIN <= whole <= _INT64_MAX:
        raise ValueError(
            f"{call}: the bound {arg!r} lies outside the 64-bit integers that range() "
            "counts in (-2**63 to 2**63 - 1)."
        )
    return whole


_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1


def _refuse_empty_step(args: tuple) -> None:
    """A step of 0 never reaches the stop: refused here rather than by DuckDB."""
    if len(args) == 3 and type(args[2]) is int and args[2] == 0:
        shown = ", ".join(repr(a) for a in args)
        raise ValueError(
            f"Model.range({shown}): the step is 0, so the range never reaches its stop; "
            "give a positive step to count up or a negative one to count down."
        )


def _is_number(value: Any) -> bool:
    return isinstance(value, (int, float))


def _display_name(concept: Any) -> str:
    return getattr(concept, "_concept_name", None) or str(concept)


def _sole_concept_in(args: Any) -> Any:
    """The one concept the non-numeric bounds use, None when they use none."""
    concepts: list = []
    for arg in args:
        if _is_number(arg):
            continue
        variables: set = set()
        extract_variables(arg, variables)
        for variable in variables:
            candidate = getattr(variable, "concept", variable)
            if isinstance(candidate, Concept) and not any(c is candidate for c in concepts):
                concepts.append(candidate)
    if len(concepts) > 1:
        names = ", ".join(_display_name(concept) for concept in concepts)
        raise ValueError(
            f"range() bounds reference more than one concept ({names}), so there is no "
            "single row set to generate a range per. Use bounds from one concept, or "
            "build the combination explicitly with model.data()."
        )
    return concepts[0] if concepts else None


def _bound_sql(model: Any, arg: Any, table_sql: str) -> str:
    """One bound as SQL over the current row of the concept table `table_sql`."""
    if _is_number(arg):
        return str(int(arg))
    if isinstance(arg, PropertyReference):
        return f"{table_sql}.{quote_identifier(arg.prop_obj.column_name)}"
    sql = _compile_bound(model, arg)
    # Only a single select item over one relation can be lifted into the range
    # statement's own FROM; anything else (joins, subqueries, grouping) would
    # silently mean something else there.
    match = _SIMPLE_SELECT_LIST.match(sql)
    if match is None or match.group(2) != table_sql:
        raise ValueError(f"range() could not evaluate the bound {arg!r} against its concept")
    expression = _TRAILING_OUTPUT_NAME.sub("", match.group(1).strip())
    if not expression or re.search(r"\b(SELECT|FROM)\b", expression, re.IGNORECASE):
        raise ValueError(f"range() could not evaluate the bound {arg!r} against its concept")
    return expression


def _compile_bound(model: Any, arg: Any) -> str:
    # Read from the package at the call: a build may leave the compiler out.
    compile_query = getattr(compiler, "compile_query", None)
    if compile_query is None:
        raise NotImplementedError(
            f"range() bound {arg!r} is a computed expression, which needs the query "
            "compiler; this build of korvo_duckdb does not include it yet. Use a "
            "property of the concept or a number as the bound."
        )
    return compile_query(model.select(arg))


def _relational_range(model: Any, concept: Any, args: Any) -> DataFrameWrapper:
    """One range per row of `concept`, keyed by its identity columns."""
    table_sql = quote_identifier(concept.table_name)
    bounds_sql = ", ".join(_bound_sql(model, arg, table_sql) for arg in args)
    keys = list(concept.get_identity_scheme())
    if not keys:
        raise ValueError(
            f"range() needs {_display_name(concept)} to have an identity so the generated "
            "rows can be joined back to the row that produced them."
        )
    key_list = ", ".join(f"{table_sql}.{quote_identifier(key)}" for key in keys)
    name = _next_range_name(model)
    q_name = quote_identifier(name)
    _drop_table_or_view(model, q_name)
    model.con.execute(
        f'CREATE OR REPLACE TABLE {q_name} AS SELECT {key_list}, __r.range AS "range" '
        f"FROM {table_sql}, range({bounds_sql}) AS __r(range)"
    ).fetchall()
    df = model.con.execute(f"SELECT * FROM {q_name}").df()
    register_on(model.con, name, df)
    return DataFrameWrapper(df, name=name, model=model)
