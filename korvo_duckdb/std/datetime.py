# Dates and times: ISO 8601 literals, date parts, intervals, the transaction
# clock, truncation, differences, epoch seconds, formatting and parsing.
#
# `date` and `datetime` return ISO 8601 text to compare against; every other
# function builds a call node that the engine resolves when the query is compiled.

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import FunctionCallExpression
from korvo_duckdb.keyword_options import checked_options


@checked_options()
def date(year: int, month: int, day: int) -> str:
    """Returns an ISO 8601 formatted date string.

    ``date(2024, 3, 5) == "2024-03-05"``; no range is checked.
    """
    return f"{year:04d}-{month:02d}-{day:02d}"


@checked_options()
def datetime(
    year: int,
    month: int,
    day: int,
    hour: int = 0,
    minute: int = 0,
    second: int = 0,
    tz: str = "UTC",
) -> str:
    """Returns an ISO 8601 formatted datetime string.

    ``datetime(2024, 3, 5, 14, 7, 9) == "2024-03-05T14:07:09Z"``; a `tz` other
    than "UTC" is appended as given (``tz="+02:00"``, or ``tz=""`` for none).
    """
    tz_suffix = "Z" if tz == "UTC" else tz
    return f"{year:04d}-{month:02d}-{day:02d}T{hour:02d}:{minute:02d}:{second:02d}{tz_suffix}"


def year(val: Any) -> FunctionCallExpression:
    """Extracts the year component of a date/timestamp value."""
    return FunctionCallExpression("year", [val])


def month(val: Any) -> FunctionCallExpression:
    """Extracts the month component of a date/timestamp value."""
    return FunctionCallExpression("month", [val])


def day(val: Any) -> FunctionCallExpression:
    """Extracts the day-of-month component of a date/timestamp value."""
    return FunctionCallExpression("day", [val])


def days(n: Any) -> FunctionCallExpression:
    """An interval of n days."""
    return FunctionCallExpression("days", [n])


def hours(n: Any) -> FunctionCallExpression:
    """An interval of n hours."""
    return FunctionCallExpression("hours", [n])


def minutes(n: Any) -> FunctionCallExpression:
    """An interval of n minutes."""
    return FunctionCallExpression("minutes", [n])


def seconds(n: Any) -> FunctionCallExpression:
    """An interval of n seconds."""
    return FunctionCallExpression("seconds", [n])


def milliseconds(n: Any) -> FunctionCallExpression:
    """An interval of n milliseconds."""
    return FunctionCallExpression("milliseconds", [n])


def microseconds(n: Any) -> FunctionCallExpression:
    """An interval of n microseconds."""
    return FunctionCallExpression("microseconds", [n])


def weeks(n: Any) -> FunctionCallExpression:
    """An interval of n weeks."""
    return FunctionCallExpression("weeks", [n])


def months(n: Any) -> FunctionCallExpression:
    """An interval of n months."""
    return FunctionCallExpression("months", [n])


def years(n: Any) -> FunctionCallExpression:
    """An interval of n years."""
    return FunctionCallExpression("years", [n])


def now() -> FunctionCallExpression:
    """Returns the current timestamp (at start of current transaction)."""
    return FunctionCallExpression("now", [])


def current_date() -> FunctionCallExpression:
    """Returns the current date (at start of current transaction)."""
    return FunctionCallExpression("current_date", [])


def current_time() -> FunctionCallExpression:
    """Returns the current time (at start of current transaction)."""
    return FunctionCallExpression("current_time", [])


def date_trunc(part: Any, field: Any) -> FunctionCallExpression:
    """Truncates the date/timestamp field to the specified precision part (e.g. 'month', 'year')."""
    return FunctionCallExpression("date_trunc", [part, field])


def date_diff(part: Any, start: Any, end: Any) -> FunctionCallExpression:
    """Computes the difference between start and end date/timestamps in the specified unit part (e.g. 'day')."""
    return FunctionCallExpression("date_diff", [part, start, end])


def age(timestamp1: Any, timestamp2: Any = None) -> FunctionCallExpression:
    """Computes the difference between two timestamps as an interval. If timestamp2 is omitted, current time is used."""
    args = [timestamp1] if timestamp2 is None else [timestamp1, timestamp2]
    return FunctionCallExpression("age", args)


def epoch(timestamp: Any) -> FunctionCallExpression:
    """Converts a timestamp value to its Unix epoch representation in seconds."""
    return FunctionCallExpression("epoch", [timestamp])


def strftime(timestamp_expr: Any, format_expr: Any) -> FunctionCallExpression:
    """Formats a timestamp value as a string using the specified format template."""
    return FunctionCallExpression("strftime", [timestamp_expr, format_expr])


def strptime(string_expr: Any, format_expr: Any) -> FunctionCallExpression:
    """Parses a date/timestamp from string using the specified format template."""
    return FunctionCallExpression("strptime", [string_expr, format_expr])
