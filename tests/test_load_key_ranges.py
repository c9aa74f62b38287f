"""A frame column naming entities by an integer key is checked against the keys
stored, however they are spread: keys that fill a range are told by the range
alone, and a gap, a key out of range, or keys no constraint holds unique are
judged against the rows themselves."""

from __future__ import annotations

import re

import pandas as pd
import pytest
from db_helpers import rows

from korvo_duckdb import Integer, String

REFUSED = "contains value(s) matching no Part row: {}. Writing them"
FRAME_ROWS = 10_000


def _declare(model, key_type, unkeyed_parts):
    if unkeyed_parts:
        # a table of parts made beforehand, with no key constraint
        sql_type = "VARCHAR" if key_type is String else "BIGINT"
        model.con.execute(f"CREATE TABLE part (key {sql_type}, size BIGINT)")
    Part = model.Concept("Part", identify_by={"key": key_type})
    Part.size = model.Property(f"{Part} has {Integer:size}")
    Line = model.Concept("Line", identify_by={"n": Integer})
    Line.part = model.Property(f"{Line} ships {Part:part}")
    return Part, Line


@pytest.mark.parametrize("named_by", ["lookup", "key column"])
@pytest.mark.parametrize(
    "key_type, parts, unkeyed_parts, named, refused",
    [
        (Integer, [1, 2, 3, 4, 5], False, [5, 1, 3, 3], None),
        (Integer, [1, 2, 4, 5], False, [1, 3, 5], "3"),  # a gap inside the range
        (Integer, [1, 2, 3], False, [0, 2, 4], "0, 4"),  # below and above it
        (Integer, [1, 1, 3], True, [1, 2], "2"),  # as many keys as the range, one twice
        (String, ["a", "b"], False, ["b", "c"], "'c'"),
    ],
    ids=["dense", "gap", "outside", "repeated-without-key", "text"],
)
def test_frame_keys_are_checked_against_the_stored_ones(
    model, named_by, key_type, parts, unkeyed_parts, named, refused
):
    Part, Line = _declare(model, key_type, unkeyed_parts)
    if unkeyed_parts:
        model.con.register("stated_parts", pd.DataFrame({"key": parts, "size": 1}))
        model.con.execute("INSERT INTO part SELECT * FROM stated_parts")
    else:
        stated = model.data(pd.DataFrame({"key": parts, "size": 1}))
        model.define(Part.new(key=stated.key, size=stated.size))
    # As many rows as a frame whose keys' range is asked about; the others name the first part.
    named = named + [parts[0]] * (FRAME_ROWS - len(named))
    frame = pd.DataFrame({"n": range(len(named)), "part": named})
    df = model.data(frame)
    part = Part.lookup(key=df.part) if named_by == "lookup" else df.part
    if refused is not None:
        with pytest.raises(ValueError, match=re.escape(REFUSED.format(refused))):
            model.define(Line.new(n=df.n, part=part))
            model.con.execute("SELECT 1").fetchall()
        assert rows(model, "SELECT count(*) FROM line") == [(0,)]
        return
    model.define(Line.new(n=df.n, part=part))
    model.con.register("frame", frame)
    expected = rows(model, "SELECT n, part FROM frame ORDER BY n")
    assert rows(model, "SELECT n, part_id FROM line ORDER BY n") == expected
