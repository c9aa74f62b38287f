"""The proxy's SQL text scanners: literals, comments and clause splitting."""

from __future__ import annotations

import random
import re
from bisect import bisect_right

import duckdb
import pytest

from korvo_duckdb.proxy_sql import (
    _COMMENT,
    _DOLLAR_QUOTE_RE,
    _LITERAL,
    _has_comment_or_returning_outside_literals,
    _lex,
    _matches_outside_literals,
    _positions_outside_literals,
    _scan_outside_literals,
    _skip_literal,
    _split_sql_tuple,
    _split_sql_tuples,
    _split_statements,
    _split_top_level_commas,
    _split_top_level_where,
    _strip_leading_ctes,
    _unquote_sql_literal,
    _updated_columns,
    _values_as_placeholders,
    _word_at,
)

FROM_RE = re.compile(r"\bfrom\b", re.IGNORECASE)
CLEAR_CATALOG_RE = re.compile(r"\bdrev_clear_catalog\b", re.IGNORECASE)


# ---------------------------------------------------------------------------
# _skip_literal


@pytest.mark.parametrize(
    ("text", "position", "expected"),
    [
        ("'it''s' x", 0, (7, True)),
        ('"a""b" c', 0, (6, True)),
        # DuckDB also quotes identifiers in backticks, by the same rule.
        ("`a``b` c", 0, (6, True)),
        ("`a;b", 0, (4, False)),
        ("x = E'a\\'b'", 5, (11, True)),
        ("LIKE'a\\'b'", 4, (8, True)),
        ("_E'a\\'b'", 2, (6, True)),
        ("E'a''b'", 1, (7, True)),
        ("e'\\\\' z", 1, (5, True)),
        ("'a\\'b'", 0, (4, True)),
        ("$$it's$$ x", 0, (8, True)),
        ("$t$a$$b$t$ x", 0, (10, True)),
        ("$$$$", 0, (4, True)),
        ("$T$x$t$", 0, (7, False)),
        ("$1 + 2", 0, None),
        ("$name = 1", 0, None),
        ("'abc", 0, (4, False)),
        ("'", 0, (1, False)),
        ("x", 0, None),
        # A backslash in the last position of an escape string.
        ("E'\\", 1, (3, False)),
        # A quote after an ordinary word ending in e opens a plain string.
        ("ae'\\'", 2, (5, True)),
        # Non-ASCII letters count as letters before the E.
        ("éE'\\'", 2, (5, True)),
        # DuckDB takes any non-ASCII character in a dollar tag.
        ("$é$a;b$é$ x", 0, (9, True)),
        ("$€1$x$€1$", 0, (9, True)),
    ],
)
def test_skip_literal(text: str, position: int, expected: tuple[int, bool] | None) -> None:
    assert _skip_literal(text, position) == expected


@pytest.mark.parametrize(
    ("text", "tag"),
    [("$$", None), ("$t$", "t"), ("$tag_1$", "tag_1"), ("$é$", "é")],
)
def test_dollar_quote_tag_matches(text: str, tag: str | None) -> None:
    match = _DOLLAR_QUOTE_RE.match(text)
    assert match is not None and match.group() == text and match.group(1) == tag


@pytest.mark.parametrize("text", ["$1", "$1$", "$name", "$ $", "$a b$"])
def test_dollar_quote_rejects_parameters(text: str) -> None:
    assert _DOLLAR_QUOTE_RE.match(text) is None


# ---------------------------------------------------------------------------
# _split_statements


@pytest.mark.parametrize(
    ("text", "pieces"),
    [
        ("SELECT 1; SELECT 2", ["SELECT 1", " SELECT 2"]),
        (
            "INSERT INTO t VALUES ('a;b'); SELECT 1",
            ["INSERT INTO t VALUES ('a;b')", " SELECT 1"],
        ),
        ("SELECT $$a;b$$; SELECT 2", ["SELECT $$a;b$$", " SELECT 2"]),
        ("f(a;b); c", ["f(a;b)", " c"]),
        ("a; b;", ["a", " b", ""]),
        ("SELECT 1;;SELECT 2", ["SELECT 1", "", "SELECT 2"]),
        (";", ["", ""]),
        ("", [""]),
        ("a); b; (c; d", ["a); b; (c", " d"]),
        ("x 'unterminated; y", ["x 'unterminated; y"]),
        ("SELECT E'a\\';b'; SELECT 2", ["SELECT E'a\\';b'", " SELECT 2"]),
        ('SELECT "a;b"; SELECT 2', ['SELECT "a;b"', " SELECT 2"]),
        ("SELECT 1 AS `it's;`; SELECT 2", ["SELECT 1 AS `it's;`", " SELECT 2"]),
        # Comments are not SQL: an apostrophe, a parenthesis or a semicolon in
        # one neither opens a literal, nor changes the depth, nor splits.
        ("-- it's; x\nSELECT 1; SELECT 2", ["-- it's; x\nSELECT 1", " SELECT 2"]),
        ("SELECT 1 -- (\n; ALTER TABLE t DROP c", ["SELECT 1 -- (\n", " ALTER TABLE t DROP c"]),
        (
            "SELECT 1 -- x; ALTER TABLE t ADD COLUMN c INT\n",
            ["SELECT 1 -- x; ALTER TABLE t ADD COLUMN c INT\n"],
        ),
        ("SELECT 1 /* a; /* b; */ c; */; SELECT 2", ["SELECT 1 /* a; /* b; */ c; */", " SELECT 2"]),
        ("SELECT 1 --x\r; SELECT 2", ["SELECT 1 --x\r", " SELECT 2"]),
        ("SELECT 1 /* never closed; SELECT 2", ["SELECT 1 /* never closed; SELECT 2"]),
        # A "$" inside an unquoted name opens nothing: a$b$c is one name.
        ("a$b$c; d", ["a$b$c", " d"]),
        ("SELECT price$$; SELECT 2", ["SELECT price$$", " SELECT 2"]),
        # ... but after a number or a parameter sign it may open a string.
        ("SELECT 5$a$;$a$; SELECT 2", ["SELECT 5$a$;$a$", " SELECT 2"]),
        ("SELECT $1$a$;$a$; SELECT 2", ["SELECT $1$a$;$a$", " SELECT 2"]),
        ("SELECT 5abc$t$; SELECT 2", ["SELECT 5abc$t$", " SELECT 2"]),
        ("SELECT $1x$t$; SELECT 2", ["SELECT $1x$t$", " SELECT 2"]),
        ("SELECT $$x$$abc$t$; SELECT 2", ["SELECT $$x$$abc$t$", " SELECT 2"]),
        ("SELECT $é$a;b$é$; SELECT 2", ["SELECT $é$a;b$é$", " SELECT 2"]),
    ],
)
def test_split_statements(text: str, pieces: list[str]) -> None:
    assert _split_statements(text) == pieces
    assert ";".join(pieces) == text


# ---------------------------------------------------------------------------
# _scan_outside_literals and _positions_outside_literals


@pytest.mark.parametrize(
    ("text", "positions", "complete"),
    [
        ("f(x)", [(0, 0), (1, 1), (2, 1), (3, 0)], True),
        ("a 'b' c", [(0, 0), (1, 0), (5, 0), (6, 0)], True),
        ("a 'b", [(0, 0), (1, 0)], False),
        ("(')')", [(0, 1), (4, 0)], True),
        (")x(", [(0, -1), (1, -1), (2, 0)], True),
        ("E'\\''", [(0, 0)], True),
        ("x'y'", [(0, 0)], True),
        ("", [], True),
        ("a--(\nb", [(0, 0), (4, 0), (5, 0)], True),
        ("a/*(*/)", [(0, 0), (6, -1)], True),
        ("a /* b", [(0, 0), (1, 0)], False),
    ],
)
def test_scan_outside_literals(text: str, positions: list[tuple[int, int]], complete: bool) -> None:
    assert _scan_outside_literals(text) == (positions, complete)


def test_positions_outside_literals() -> None:
    assert _positions_outside_literals("a 'b' c") == {0, 1, 5, 6}
    assert _positions_outside_literals("a 'b") is None
    assert _positions_outside_literals("") == set()


# ---------------------------------------------------------------------------
# _matches_outside_literals


@pytest.mark.parametrize(
    ("statement", "starts"),
    [
        ("UPDATE t SET note = 'from me' WHERE id = 1", []),
        ("SELECT 'a' FROM t", [11]),
        ("select 'from' from t", [14]),
        ("SELECT 'unterminated from", [21]),
        ("SELECT 1 -- from t\nFROM u", [19]),
        ("SELECT 1 /* from */ FROM u", [20]),
        ('SELECT "from" FROM u', [14]),
        ("SELECT $from$ from $from$ FROM u", [26]),
    ],
)
def test_matches_outside_literals(statement: str, starts: list[int]) -> None:
    assert [m.start() for m in _matches_outside_literals(FROM_RE, statement)] == starts


def test_matches_outside_literals_hands_out_the_patterns_own_matches() -> None:
    statement = "SELECT drev_clear_catalog(); SELECT 'drev_clear_catalog'"
    found = list(_matches_outside_literals(CLEAR_CATALOG_RE, statement))
    assert len(found) == 1 and found[0].group() == "drev_clear_catalog"
    assert found[0].re is CLEAR_CATALOG_RE


def test_matches_outside_literals_is_lazy() -> None:
    matches = _matches_outside_literals(FROM_RE, "SELECT a FROM t WHERE b IN (SELECT c FROM u)")
    assert next(matches).start() == 9
    assert next(matches).start() == 37
    assert next(matches, None) is None


# ---------------------------------------------------------------------------
# _word_at


@pytest.mark.parametrize(
    ("text", "position", "word", "expected"),
    [
        ("WITH x AS", 0, "with", True),
        ("(with", 1, "with", True),
        ("with(", 0, "with", True),
        ("$with", 1, "with", True),
        ("withx", 0, "with", False),
        ("with_", 0, "with", False),
        ("a_with b", 2, "with", False),
        ("éwith", 1, "with", False),
        ("wit", 0, "with", False),
        ("WITH", 0, "WITH", False),
        ("with1", 0, "with", False),
        ("x with", 2, "with", True),
    ],
)
def test_word_at(text: str, position: int, word: str, expected: bool) -> None:
    assert _word_at(text, position, word) is expected


# ---------------------------------------------------------------------------
# _strip_leading_ctes


@pytest.mark.parametrize(
    ("statement", "expected"),
    [
        (
            (
                "WITH doomed AS (SELECT id FROM t WHERE x = 1) "
                "DELETE FROM t WHERE id IN (SELECT id FROM doomed)"
            ),
            "DELETE FROM t WHERE id IN (SELECT id FROM doomed)",
        ),
        ("  with a AS (SELECT 1) update t SET v = 2", "update t SET v = 2"),
        (
            "WITH a AS (SELECT 1), b AS (SELECT 2) INSERT INTO t SELECT x FROM a",
            "INSERT INTO t SELECT x FROM a",
        ),
        ("WITH a AS (SELECT 1) SELECT x FROM a", None),
        ("WITH a AS (DELETE FROM t RETURNING id) SELECT id FROM a", None),
        ("WITH a AS (SELECT 'delete') SELECT 1", None),
        ("WITH updates AS (SELECT 1) SELECT 1", None),
        ("WITH update AS (SELECT 1) SELECT 1", "update AS (SELECT 1) SELECT 1"),
        ("WITH a AS (SELECT 'x) DELETE FROM t", None),
        (" DELETE FROM t", None),
        ("WITH a AS (SELECT 1) MERGE INTO t USING a ON true", "MERGE INTO t USING a ON true"),
        ("wit", None),
        # Unreadable after the keyword: still unchanged.
        ("WITH a AS (SELECT 1) DELETE FROM t WHERE n = 'x", None),
        # A keyword in a comment or inside a name is not the write.
        ("WITH a AS (SELECT 1) -- update later\nSELECT * FROM a", None),
        ("WITH a AS (SELECT 1) /* delete */ SELECT 1", None),
        ("WITH a AS (SELECT 1) SELECT x$update FROM a", None),
        ("WITH a AS (SELECT $$x$$) DELETE FROM t", "DELETE FROM t"),
    ],
)
def test_strip_leading_ctes(statement: str, expected: str | None) -> None:
    result = _strip_leading_ctes(statement)
    if expected is None:
        assert result is statement
    else:
        assert result == expected


# ---------------------------------------------------------------------------
# _has_comment_or_returning_outside_literals


@pytest.mark.parametrize(
    ("statement", "expected"),
    [
        ("UPDATE t SET x = 1 WHERE note != '--'", False),
        ("UPDATE t SET x = 1 WHERE note = 'returning'", False),
        ("UPDATE t SET x = 1 -- set by hand", True),
        ("UPDATE t SET x = 1 /* set by hand */", True),
        ("INSERT INTO t VALUES (1) RETURNING id", True),
        ("INSERT INTO t (returning_flag) VALUES (1)", False),
        ("SELECT 5 - -1", False),
        ("SELECT 5--1", True),
        ("INSERT INTO t VALUES ($$--$$)", False),
        ("UPDATE t SET x = 'abc", True),
        ("", False),
        ('INSERT INTO t ("returning") VALUES (1)', False),
        ("INSERT INTO t VALUES (1) returning*", True),
        ("INSERT INTO t VALUES ($$x$$)RETURNING id", True),
        ("INSERT INTO t (x$returning) VALUES (1)", False),
        ("INSERT INTO t VALUES ($returning)", False),
        ("INSERT INTO t VALUES (E'\\'--')", False),
    ],
)
def test_has_comment_or_returning(statement: str, expected: bool) -> None:
    assert _has_comment_or_returning_outside_literals(statement) is expected


# ---------------------------------------------------------------------------
# _split_top_level_where


def _where_case(statement: str, cut: int | None, count: int) -> tuple[str, tuple]:
    if cut is None:
        return statement, (statement, None, count)
    return statement, (statement[:cut], statement[cut + 5 :], count)


@pytest.mark.parametrize(
    ("statement", "expected"),
    [
        _where_case("UPDATE t SET a = ? WHERE b = ?", 19, 1),
        _where_case("UPDATE t SET note = 'x where y' WHERE id = ?", 32, 0),
        _where_case("UPDATE t SET a = (SELECT max(v) FROM u WHERE u.k = ?) WHERE id = ?", 54, 1),
        _where_case("UPDATE t SET a = '?' WHERE id = ?", 21, 0),
        _where_case("UPDATE t SET somewhere = 1, where_flag = 2 WHERE id = 1", 43, 0),
        _where_case("UPDATE t SET a=1 WHERE(id=1)", 17, 0),
        _where_case("UPDATE t SET a = 1\nwhere id = 1", 19, 0),
        _where_case("UPDATE t SET a = ?", None, 1),
        ("UPDATE t SET a = 'x WHERE id = 1", (None, None, 0)),
        _where_case("UPDATE t SET a = 1 WHERE b = 'x", 19, 0),
        _where_case("UPDATE t SET a = f(b)) WHERE id = ?", None, 1),
        # Comments and names are not SQL keywords or placeholders.
        _where_case("UPDATE t SET a = 1 /* where? */ WHERE id = ?", 32, 0),
        _where_case("UPDATE t SET a = 1 -- why?\nWHERE id = ?", 27, 0),
        _where_case("UPDATE t SET a$where = 1 WHERE id = ?", 25, 0),
        _where_case("UPDATE t SET a = $$x$$WHERE id = 1", 22, 0),
        ("UPDATE t SET a = 1 /* never closed WHERE id = 1", (None, None, 0)),
    ],
)
def test_split_top_level_where(statement: str, expected: tuple) -> None:
    assert _split_top_level_where(statement) == expected


def test_split_top_level_where_predicate_starts_right_after_the_keyword() -> None:
    before, predicate, count = _split_top_level_where("UPDATE t SET a=1 WHERE(id=1)")
    assert (before, predicate, count) == ("UPDATE t SET a=1 ", "(id=1)", 0)


# ---------------------------------------------------------------------------
# _split_top_level_commas, _split_sql_tuple, _split_sql_tuples


@pytest.mark.parametrize(
    ("text", "items"),
    [
        ("'a,b', 10", ["'a,b'", " 10"]),
        ("note = 'x,y', b = 2", ["note = 'x,y'", " b = 2"]),
        ("list_value(1, 2), 3", ["list_value(1, 2)", " 3"]),
        ("'it''s', 2", ["'it''s'", " 2"]),
        ("a,,b", ["a", "", "b"]),
        ("a,", ["a", ""]),
        ("", [""]),
        ("'abc, d", ["'abc, d"]),
        ("a), b", ["a), b"]),
        ('"x,y", 1', ['"x,y"', " 1"]),
        # Dollar-quoted and escape strings are quoted values too: their commas
        # do not split.
        ("$$a,b$$, 1", ["$$a,b$$", " 1"]),
        ("E'a\\',b', 2", ["E'a\\',b'", " 2"]),
        ("1 /* a, b */, 2", ["1 /* a, b */", " 2"]),
    ],
)
def test_split_top_level_commas(text: str, items: list[str]) -> None:
    assert _split_top_level_commas(text) == items


@pytest.mark.parametrize(
    ("text", "items"),
    [
        ("('c)d', 10)", ["'c)d'", " 10"]),
        ("(1, 2), (3, 4)", ["1", " 2"]),
        ("(1, (2, 3))", ["1", " (2, 3)"]),
        ("(1, 2) RETURNING id", ["1", " 2"]),
        ("(1))", ["1"]),
        ("()", []),
        ("( )", []),
        ("(1, 2", None),
        ("('abc, 1)", None),
        (" (1)", None),
        ("", None),
        ("($$a)b$$, 1)", ["$$a)b$$", " 1"]),
        ("(1) RETURNING 'x", ["1"]),
    ],
)
def test_split_sql_tuple(text: str, items: list[str] | None) -> None:
    assert _split_sql_tuple(text) == items


@pytest.mark.parametrize(
    ("text", "rows"),
    [
        ("(1, 'a')", [["1", " 'a'"]]),
        ("(1, 'a'), (2, 'b')", [["1", " 'a'"], ["2", " 'b'"]]),
        ("(1),(2),(3);", [["1"], ["2"], ["3"]]),
        ("(1), -- first\n(2) /* last */ ;\n", [["1"], ["2"]]),
        ("('a),(b'), (2)", [["'a),(b'"], ["2"]]),
        ("()", [[]]),
        ("(1), (2) ON CONFLICT DO NOTHING", None),
        ("(1), (2) RETURNING *", None),
        ("(1), (2", None),
        ("(1),", None),
        ("(1) /* open", None),
        ("(1); SELECT 2", None),
        ("1, 2", None),
        ("", None),
    ],
)
def test_split_sql_tuples(text: str, rows: list[list[str]] | None) -> None:
    assert _split_sql_tuples(text) == rows


@pytest.mark.parametrize(
    ("token", "value"),
    [
        ("  'it''s'  ", "it's"),
        ("'a'", "a"),
        ("''", ""),
        ("'", "'"),
        ("'abc", "'abc"),
        ("abc'", "abc'"),
        ("'a'b'", "a'b"),
        ("'a''''b'", "a''b"),
        ('"a""b"', 'a"b'),
        ("'a\"\"b'", 'a""b'),
        ("  42  ", "42"),
        ("NULL", "NULL"),
        ("E'x'", "E'x'"),
        ("$$x$$", "$$x$$"),
        ("\u3000'x'\n", "x"),
    ],
)
def test_unquote_sql_literal(token: str, value: str) -> None:
    assert _unquote_sql_literal(token) == value


# ---------------------------------------------------------------------------
# Randomised: what a literal or comment holds never changes an answer.
#
# A statement is built from segments of SQL text and quoted segments (the four
# literal kinds and both comment kinds). Two versions differ only in what the
# quoted segments hold, and may differ in length; every scanner's answer is
# translated into segment coordinates (segment, offset) and must be the same
# for both.

# fmt: off
NASTY = [
    "'", "''", '"', '""', "$", "$$", "$t$", "$é$", "\\", "\\'", ";", "(", ")", ",", "?",
    "--", "/*", "*/", " where ", "WHERE", "returning", " insert ", "update", " from ",
    "drev_clear_catalog()", "\n", "\r", "é", " ", "x", "E'", "WITH", "delete", "merge", "`",
]
CODE_TOKENS = [
    "SELECT", "select", "insert", "INTO", "t", "VALUES", "update", "SET", "a", "=", "?",
    "(", ")", ",", ";", ";", "where", "WHERE", "from", "FROM", "returning", "delete",
    "merge", "drev_clear_catalog()", "x$y", "a$b$c", "price$$", "$1", "$name", "1",
    "e", "E", "é", "*", "-", "/", "+", "\n", "5$", "x$where",
]
# fmt: on
QUOTED_KINDS = ["string", "identifier", "backtick", "escape", "dollar", "line", "block"]
DOLLAR_TAGS = ["", "t", "tag_1", "é"]


def _nasty(rng: random.Random) -> str:
    return "".join(rng.choice(NASTY) for _ in range(rng.randint(0, 6)))


def _without(text: str, marks: tuple[str, ...]) -> str:
    while any(mark in text for mark in marks):
        for mark in marks:
            text = text.replace(mark, mark[0] + " " + mark[1:])
    return text


def _quoted(kind: str, raw: str, tag: str, closed: bool = True) -> str:
    if kind == "string":
        return "'" + raw.replace("'", "''") + ("'" if closed else "")
    if kind == "identifier":
        return '"' + raw.replace('"', '""') + ('"' if closed else "")
    if kind == "backtick":
        return "`" + raw.replace("`", "``") + ("`" if closed else "")
    if kind == "escape":
        body = "".join("\\\\" if c == "\\" else ("\\'" if c == "'" else c) for c in raw)
        return "'" + body + ("'" if closed else "")
    if kind == "dollar":
        delimiter = "$" + tag + "$"
        while (raw + delimiter).find(delimiter) < len(raw):
            k = (raw + delimiter).find(delimiter)
            raw = raw[:k] + raw[k + 1 :]
        return delimiter + raw + (delimiter if closed else "")
    if kind == "line":
        return "--" + raw.replace("\n", " ").replace("\r", " ")
    # A block comment, sometimes with one nested inside.
    body = " " + _without(raw, ("/*", "*/")) + " "
    if closed and len(raw) % 2:
        body = body + "/* " + _without(raw[::-1], ("/*", "*/")) + " */ "
    return "/*" + body + ("*/" if closed else "")


def _statement_pair(rng: random.Random) -> tuple[list[str], list[str], list[bool]]:
    """Two versions of one statement, as segment lists, and which segments vary."""
    shape: list[tuple[str, str | None, str]] = []  # (text or kind, tag, role)
    if rng.random() < 0.3:
        shape.append(("WITH ", None, "code"))
    elif rng.random() < 0.3:
        shape.append(("(", None, "code"))
    for _ in range(rng.randint(1, 14)):
        if rng.random() < 0.4:
            kind = rng.choice(QUOTED_KINDS)
            if kind == "escape":
                shape.append((" E", None, "code"))
            else:
                shape.append((" ", None, "code"))
            shape.append((kind, rng.choice(DOLLAR_TAGS), "quoted"))
            shape.append(("\n" if kind == "line" else " ", None, "code"))
        else:
            shape.append((rng.choice(CODE_TOKENS) + " ", None, "code"))
    unterminated = rng.random() < 0.15
    if unterminated:
        kind = rng.choice(["string", "identifier", "backtick", "escape", "dollar", "block"])
        shape.append((" E" if kind == "escape" else " ", None, "code"))
        shape.append((kind, rng.choice(DOLLAR_TAGS), "open"))
    versions: list[list[str]] = [[], []]
    varies = []
    for text, tag, role in shape:
        for version in versions:
            if role == "code":
                version.append(text)
            else:
                version.append(_quoted(text, _nasty(rng), tag or "", closed=role == "quoted"))
        varies.append(role != "code")
    return versions[0], versions[1], varies


class _Coordinates:
    def __init__(self, segments: list[str], varies: list[bool]) -> None:
        self.starts = []
        offset = 0
        for segment in segments:
            self.starts.append(offset)
            offset += len(segment)
        self.length = offset
        self.varies = varies

    def of(self, position: int) -> tuple[int, int]:
        if position == self.length:
            return (len(self.starts), 0)
        k = bisect_right(self.starts, position) - 1
        # Any position that an answer names lies in SQL text, never inside a
        # literal or comment, so it has the same coordinates in both versions.
        assert not self.varies[k], f"position {position} lies inside a quoted segment"
        return (k, position - self.starts[k])


def _cuts(pieces: list[str], separator_length: int, offset: int = 0) -> list[int]:
    cuts = []
    position = offset
    for piece in pieces[:-1]:
        position += len(piece)
        cuts.append(position)
        position += separator_length
    return cuts


def _answers(text: str, at: _Coordinates) -> dict[str, object]:
    answers: dict[str, object] = {}
    answers["split_statements"] = [at.of(c) for c in _cuts(_split_statements(text), 1)]
    positions, complete = _scan_outside_literals(text)
    answers["scan"] = ([(at.of(i), depth) for i, depth in positions], complete)
    outside = _positions_outside_literals(text)
    answers["positions"] = None if outside is None else sorted(at.of(i) for i in outside)
    assert outside is None or outside == {i for i, _ in positions}
    for name, pattern in [("from", FROM_RE), ("clear", CLEAR_CATALOG_RE)]:
        matches = list(_matches_outside_literals(pattern, text))
        if outside is None:
            # An unreadable text hands out every match, by design.
            assert [m.span() for m in matches] == [m.span() for m in pattern.finditer(text)]
        else:
            answers[name] = [at.of(m.start()) for m in matches]
    before, predicate, count = _split_top_level_where(text)
    answers["where"] = (
        None if before is None else at.of(len(before)),
        predicate is None,
        count,
    )
    stripped = _strip_leading_ctes(text)
    answers["ctes"] = None if stripped is text else at.of(len(text) - len(stripped))
    answers["comment_or_returning"] = _has_comment_or_returning_outside_literals(text)
    answers["commas"] = [at.of(c) for c in _cuts(_split_top_level_commas(text), 1)]
    items = _split_sql_tuple(text)
    answers["tuple"] = None if items is None else [at.of(c) for c in _cuts(items, 1, 1)]
    rows = _split_sql_tuples(text)
    answers["tuples"] = None if rows is None else [len(row) for row in rows]
    return answers


def test_text_inside_literals_and_comments_never_changes_an_answer() -> None:
    rng = random.Random(20261216)
    for _ in range(3000):
        first, second, varies = _statement_pair(rng)
        text_a, text_b = "".join(first), "".join(second)
        answers_a = _answers(text_a, _Coordinates(first, varies))
        answers_b = _answers(text_b, _Coordinates(second, varies))
        assert answers_a == answers_b, (text_a, text_b)
        # Each literal is skipped in one step, exactly; one still open at the
        # end of the text runs to it.
        start = 0
        for segment, vary in zip(first, varies, strict=True):
            end = start + len(segment)
            if vary and segment[0] in "'\"`$":
                assert _skip_literal(text_a, start) in {(end, True), (end, end < len(text_a))}
            start = end


# ---------------------------------------------------------------------------
# The statement split agrees with DuckDB's own parser.

VALUE_KINDS = ["string", "escape", "dollar", "number"]


def _value(rng: random.Random) -> str:
    kind = rng.choice(VALUE_KINDS)
    raw = "".join(
        rng.choice(["'", ";", "(", ")", ",", "--", "/*", "*/", "$", "x", " ", "é", "\\\\"])
        for _ in range(rng.randint(0, 5))
    )
    if kind == "number":
        return str(rng.randint(0, 99))
    if kind == "escape":
        return "E" + _quoted("escape", raw.replace("\\\\", "\\"), "")
    return _quoted(kind, raw, rng.choice(DOLLAR_TAGS))


def _script(rng: random.Random) -> list[str]:
    statements = []
    for _ in range(rng.randint(1, 4)):
        columns = []
        for i in range(rng.randint(1, 3)):
            alias = rng.choice(['"c;{}"', "`c'{};`"]).format(i)
            line_comment = " -- it's; (\n" if rng.random() < 0.2 else ""
            columns.append(f"{_value(rng)} AS {alias}{line_comment}")
        block_comment = " /* a; ( 'b */ " if rng.random() < 0.3 else " "
        statements.append(f"SELECT{block_comment}{', '.join(columns)}")
    return statements


def test_statement_split_agrees_with_duckdb(engine: duckdb.DuckDBPyConnection) -> None:
    rng = random.Random(7)
    for _ in range(300):
        script = ";\n".join(_script(rng)) + ";"
        ours = [piece.strip() for piece in _split_statements(script) if piece.strip()]
        theirs = [s.query.strip().rstrip(";").strip() for s in engine.extract_statements(script)]
        assert ours == theirs, script


def _literal_and_comment_starts(text: str) -> set[tuple[int, str]] | None:
    starts = set()
    for kind, begin, _end, terminated in _lex(text):
        if not terminated:
            return None
        if kind == _COMMENT:
            starts.add((begin, "comment"))
        elif kind == _LITERAL and text[begin] not in '"`':
            # DuckDB's token of an escape string begins at its E.
            escape = begin > 0 and text[begin] == "'" and text[begin - 1] in "eE"
            escape = escape and (
                begin == 1 or not (text[begin - 2].isalnum() or text[begin - 2] == "_")
            )
            starts.add((begin - 1 if escape else begin, "string"))
    return starts


def test_literals_and_comments_agree_with_duckdbs_lexer() -> None:
    rng = random.Random(5)
    kinds = {duckdb.token_type.string_const: "string", duckdb.token_type.comment: "comment"}
    compared = 0
    for _ in range(3000):
        segments, _other, _varies = _statement_pair(rng)
        text = "".join(segments)
        ours = _literal_and_comment_starts(text)
        if ours is None:
            continue
        # DuckDB reports byte offsets into the UTF-8 text.
        char_at_byte = {}
        byte = 0
        for index, ch in enumerate(text):
            char_at_byte[byte] = index
            byte += len(ch.encode())
        theirs = {
            (char_at_byte[offset], kinds[kind])
            for offset, kind in duckdb.tokenize(text)
            if kind in kinds
        }
        assert ours == theirs, text
        compared += 1
    assert compared > 2000


# The columns a write's record stamps alone; None stamps the whole rows.
UPDATED_COLUMNS = {
    "one column": ("UPDATE route SET cost = ? WHERE id = ?", ("cost",)),
    "quoted, an alias, FROM": (
        'UPDATE "Route" tbl SET "Flow" = sol.value FROM s sol WHERE tbl.id = sol.id',
        ("flow",),
    ),
    "a qualified target, AS": ("UPDATE main.t AS x SET a = 1, b = 2", ("a", "b")),
    "commas and keywords inside values": (
        "UPDATE t SET a = f(1, 2), b = 'x, from y', c = (SELECT max(v) FROM u WHERE w = 1) "
        "WHERE d = ?",
        ("a", "b", "c"),
    ),
    "RETURNING ends the list": ("UPDATE t SET a = 1 RETURNING a, b", ("a",)),
    "a row-valued SET": ("UPDATE t SET (a, b) = (1, 2)", None),
    "a WITH before it": ("WITH x AS (SELECT 1) UPDATE t SET a = 1", None),
    "two statements": ("UPDATE t SET a = 1; UPDATE t SET b = 2", None),
    "an unterminated literal": ("UPDATE t SET a = 'x", None),
    "not an UPDATE": ("INSERT INTO t VALUES (1)", None),
}


@pytest.mark.parametrize(("text", "columns"), UPDATED_COLUMNS.values(), ids=UPDATED_COLUMNS.keys())
def test_the_columns_an_update_sets(text, columns):
    assert _updated_columns(text) == columns


VALUE_SHAPES = {
    "numbers and a string": (
        "UPDATE t SET a = 2.5e-3, b = 'x' WHERE id = 7",
        "UPDATE t SET a = ?, b = ? WHERE id = ?",
    ),
    "a doubled quote, a semicolon and a keyword inside a string": (
        "INSERT INTO t VALUES (1, 'it''s; DELETE FROM t')",
        "INSERT INTO t VALUES (?, ?)",
    ),
    "digits inside names stay": (
        'UPDATE t1 SET "col 2" = 3 WHERE c3 = 4',
        'UPDATE t1 SET "col 2" = ? WHERE c3 = ?',
    ),
    "a sign stays beside its number": ("DELETE FROM t WHERE a = -5", "DELETE FROM t WHERE a = -?"),
    "placeholders stay": ("UPDATE t SET a = ? WHERE b = 5", "UPDATE t SET a = ? WHERE b = ?"),
    # texts the one pass does not read: kept whole, so each keeps its own judgement
    "an escape string": ("INSERT INTO t VALUES (E'a\\'b', 1)", None),
    "a dollar-quoted string": ("INSERT INTO t VALUES ($$a$$, 1)", None),
    "a comment": ("DELETE FROM t WHERE a = 1 -- 2", None),
    "a literal left open": ("INSERT INTO t VALUES ('a", None),
    "no value at all": ("DELETE FROM t WHERE a = b", None),
}


@pytest.mark.parametrize(("text", "shape"), VALUE_SHAPES.values(), ids=VALUE_SHAPES.keys())
def test_the_shape_of_a_text_with_values(text, shape):
    assert _values_as_placeholders(text) == (text if shape is None else shape)
