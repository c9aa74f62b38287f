"""The proxy's SQL text scanners.

The connection proxy reads every statement that users and the library run
through it: it splits a text of several statements, finds the target and the
clauses of a plain write, and notices calls of particular functions. It does
that on the text, with regular expressions, and a plain text search misreads
any statement whose quoted values contain a keyword, a semicolon, a
parenthesis or a comment marker. The scanners here tell where the parts of a
text that are not SQL begin and end, the way DuckDB's own lexer does:

- string literals ('it''s'), with their escape form (E'it\\'s');
- quoted identifiers ("a ""b"" c", and `a ``b`` c` as DuckDB also takes them),
  dollar-quoted strings ($$..$$, $tag$..$tag$);
- comments: "--" up to the end of the line and nested "/* ... */" blocks.

Nothing inside one of these ever counts as SQL: no semicolon there ends a
statement, no parenthesis changes the depth, no word there is a keyword and no
quote character there opens anything. A "$" inside an unquoted name (a$b$c is
one identifier) opens nothing either.

When a text ends inside a literal or a block comment it cannot be read, and
each scanner answers with one fixed value that sends its caller down its
conservative path (keep the text whole, keep every match, decline the
optimisation).

Every scanner makes one left-to-right pass and jumps over each literal and
comment in one step; the patterns are compiled once, when the module loads.
All functions are pure: no state, no database access, no locks.

>>> _split_statements("INSERT INTO t VALUES ('a;b'); SELECT 1")
["INSERT INTO t VALUES ('a;b')", ' SELECT 1']
"""

from __future__ import annotations

import re
from bisect import bisect_right
from collections.abc import Iterator
from itertools import repeat

__all__ = [
    "_DOLLAR_QUOTE_RE",
    "_has_comment_or_returning_outside_literals",
    "_matches_outside_literals",
    "_positions_outside_literals",
    "_scan_outside_literals",
    "_skip_literal",
    "_split_sql_tuple",
    "_split_sql_tuples",
    "_split_statements",
    "_split_top_level_commas",
    "_split_top_level_where",
    "_strip_leading_ctes",
    "_unquote_sql_literal",
    "_updated_columns",
    "_values_as_placeholders",
    "_word_at",
]

LiteralSpan = tuple[int, bool]
WhereSplit = tuple[str | None, str | None, int]

# The opening tag of a dollar-quoted string. Tag names take any non-ASCII
# character, as DuckDB's lexer does ($é$...$é$ is a string there); an
# ASCII-only tag would let a semicolon inside such a string split a statement.
_DOLLAR_QUOTE_RE = re.compile(r"\$([A-Za-z_\u0080-\U0010FFFF][A-Za-z0-9_\u0080-\U0010FFFF]*)?\$")

# Where the lexer has to look: a character that may open a literal or a
# comment. Everything between two of these is SQL, passed over in one search.
_LEX_EVENT_RE = re.compile(r"['\"`$]|--|/\*")
_LINE_END_RE = re.compile(r"[\n\r]")
_BLOCK_COMMENT_MARK_RE = re.compile(r"/\*|\*/")
_ESCAPE_STRING_STOP_RE = re.compile(r"[\\']")
# The rest of an unquoted name once it is known to be one: DuckDB's names run
# on through letters, digits, "_", "$" and every non-ASCII character.
_IDENTIFIER_REST_RE = re.compile(r"[A-Za-z0-9_$\u0080-\U0010FFFF]*")

_PAREN_RE = re.compile(r"[()]")
_STATEMENT_SCAN_RE = re.compile(r"[();]")
_LIST_SCAN_RE = re.compile(r"[(),]")
# Keyword candidates are found by ASCII-only case folding, which is what the
# lower-casing comparison of `_word_at` accepts for these words; `_word_at`
# then confirms each one.
_CTE_SCAN_RE = re.compile(r"[()]|insert|delete|update|merge", re.IGNORECASE | re.ASCII)
_WHERE_SCAN_RE = re.compile(r"[()?]|where", re.IGNORECASE | re.ASCII)
_RETURNING_RE = re.compile(r"returning", re.IGNORECASE | re.ASCII)
# The tokens a VALUES list is read by: parentheses, separators and runs of
# anything else that is not blank.
_TUPLES_SCAN_RE = re.compile(r"[(),;]|[^\s(),;]+")
_EXPECT_TUPLE, _EXPECT_SEPARATOR, _EXPECT_END = range(3)

_ASCII_IDENTIFIER_CHARS = frozenset(
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_$"
)
_ASCII_DIGITS = frozenset("0123456789")

# Kinds of span the lexer hands out.
_CODE = 0
_LITERAL = 1
_COMMENT = 2


def _is_word_char(ch: str) -> bool:
    """A letter or digit in the Unicode sense, or "_": what ends a word."""
    return ch.isalnum() or ch == "_"


def _is_identifier_char(ch: str) -> bool:
    """A character that continues an unquoted name in DuckDB's lexer."""
    return ch in _ASCII_IDENTIFIER_CHARS or ch >= "\x80"


def _skip_literal(sql: str, i: int) -> LiteralSpan | None:
    """The literal that opens at position `i` of `sql`, if any.

    Answers None when no literal opens there, else (end, terminated): end is the
    position just past the closing delimiter, or the length of the text when
    the literal never closes, and terminated says which.

    >>> _skip_literal("'it''s' x", 0)
    (7, True)
    >>> _skip_literal("x = E'a\\\\'b'", 5)
    (11, True)
    >>> _skip_literal("$1 + 2", 0) is None
    True
    """
    n = len(sql)
    ch = sql[i]
    if ch == "$":
        opening = _DOLLAR_QUOTE_RE.match(sql, i)
        if opening is None:
            return None
        tag = opening.group()
        closing = sql.find(tag, opening.end())
        if closing < 0:
            return n, False
        return closing + len(tag), True
    if ch != "'" and ch != '"' and ch != "`":
        return None
    escape = (
        ch == "'" and i > 0 and sql[i - 1] in "eE" and (i == 1 or not _is_word_char(sql[i - 2]))
    )
    j = i + 1
    if escape:
        while True:
            stop = _ESCAPE_STRING_STOP_RE.search(sql, j)
            if stop is None:
                return n, False
            c = stop.start()
            if sql[c] == "\\" or (c + 1 < n and sql[c + 1] == "'"):
                # An escaped character, or a doubled quote.
                j = c + 2
            else:
                return c + 1, True
    while True:
        c = sql.find(ch, j)
        if c < 0:
            return n, False
        if c + 1 < n and sql[c + 1] == ch:
            j = c + 2
        else:
            return c + 1, True


def _skip_comment(sql: str, i: int) -> LiteralSpan:
    """The comment that opens at `i` ("--" or "/*"): (end, terminated).

    A line comment ends before its line break (or at the end of the text);
    block comments nest, and one that never closes runs to the end.
    """
    n = len(sql)
    if sql.startswith("--", i):
        line_end = _LINE_END_RE.search(sql, i + 2)
        return (line_end.start() if line_end else n), True
    depth = 1
    j = i + 2
    while True:
        mark = _BLOCK_COMMENT_MARK_RE.search(sql, j)
        if mark is None:
            return n, False
        if mark.group() == "/*":
            depth += 1
        else:
            depth -= 1
            if depth == 0:
                return mark.end(), True
        j = mark.end()


def _dollar_continues_identifier(sql: str, floor: int, i: int) -> bool:
    """Whether the "$" at `i` lies inside an unquoted name.

    `floor` is where the current stretch of plain SQL text began: nothing
    between it and `i` can open a literal. DuckDB lexes a$b$c as one name, but
    5$a$..$a$ as a number followed by a string and $1$a$..$a$ as a parameter
    followed by one; after leading digits, letters start a name (5x$a$ is the
    number 5 and the name x$a$).
    """
    start = i
    while start > floor and _is_identifier_char(sql[start - 1]):
        start -= 1
    while start < i and sql[start] in _ASCII_DIGITS:
        start += 1
    return start < i


def _lex(sql: str, start: int = 0) -> Iterator[tuple[int, int, int, bool]]:
    """Cut `sql` from `start` into spans of SQL, literals and comments.

    Yields (kind, begin, end, terminated) in text order, lazily. An
    unterminated literal or comment is the last span yielded.
    """
    n = len(sql)
    code_start = start
    search_from = start
    while True:
        event = _LEX_EVENT_RE.search(sql, search_from)
        if event is None:
            break
        i = event.start()
        ch = sql[i]
        if ch == "$":
            if _dollar_continues_identifier(sql, search_from, i):
                search_from = _IDENTIFIER_REST_RE.match(sql, i).end()
                continue
            span = _skip_literal(sql, i)
            if span is None:
                search_from = i + 1
                continue
            kind = _LITERAL
        elif ch == "-" or ch == "/":
            span = _skip_comment(sql, i)
            kind = _COMMENT
        else:
            span = _skip_literal(sql, i)
            kind = _LITERAL
        if i > code_start:
            yield _CODE, code_start, i, True
        end, terminated = span
        yield kind, i, end, terminated
        if not terminated:
            return
        code_start = search_from = end
    if code_start < n:
        yield _CODE, code_start, n, True


def _code_spans(sql: str) -> tuple[list[tuple[int, int]], bool]:
    """The spans of SQL text in `sql`, and whether the whole text could be read."""
    spans = []
    for kind, begin, end, terminated in _lex(sql):
        if kind == _CODE:
            spans.append((begin, end))
        elif not terminated:
            return spans, False
    return spans, True


def _keyword_at(sql: str, i: int, word: str, span_start: int) -> bool:
    """Whether `word` stands at `i` as a keyword, not as part of a name.

    `_word_at`, and besides neither neighbour may continue an unquoted name
    ("$" or a non-ASCII character: x$where and $where are a name and a
    parameter). The character before does not count when `i` starts a stretch
    of SQL, that is when a literal or comment ends right there.
    """
    if not _word_at(sql, i, word):
        return False
    if i > span_start and _is_identifier_char(sql[i - 1]):
        return False
    end = i + len(word)
    return end >= len(sql) or not _is_identifier_char(sql[end])


def _split_statements(sql: str) -> list[str]:
    """Split `sql` at the semicolons that stand at parenthesis depth 0 in SQL text.

    The pieces are exact slices, untrimmed; empty ones stay, so joining them
    with ";" gives back `sql`. When the text ends inside a literal or comment,
    nothing after its opening splits.

    >>> _split_statements("SELECT $$a;b$$; SELECT 2")
    ['SELECT $$a;b$$', ' SELECT 2']
    """
    if ";" not in sql:
        return [sql]
    return _split_at_depth_zero(sql, _STATEMENT_SCAN_RE)


def _scan_outside_literals(stmt: str) -> tuple[list[tuple[int, int]], bool]:
    """Every character of SQL text in `stmt` with its parenthesis depth.

    Returns (positions, complete): positions lists (index, depth) in index
    order, depth counted after the character itself; complete is false when
    the text ends inside a literal or comment, and the list then stops before
    it.

    >>> _scan_outside_literals("f(x)")
    ([(0, 0), (1, 1), (2, 1), (3, 0)], True)
    """
    positions: list[tuple[int, int]] = []
    depth = 0
    for kind, begin, end, terminated in _lex(stmt):
        if kind != _CODE:
            if not terminated:
                return positions, False
            continue
        run_start = begin
        for paren in _PAREN_RE.finditer(stmt, begin, end):
            c = paren.start()
            positions.extend(zip(range(run_start, c), repeat(depth)))
            depth += 1 if stmt[c] == "(" else -1
            positions.append((c, depth))
            run_start = c + 1
        positions.extend(zip(range(run_start, end), repeat(depth)))
    return positions, True


def _positions_outside_literals(stmt: str) -> set[int] | None:
    """The indices of the SQL text in `stmt`, or None when it cannot be read.

    >>> sorted(_positions_outside_literals("a 'b' c"))
    [0, 1, 5, 6]
    """
    spans, complete = _code_spans(stmt)
    if not complete:
        return None
    positions: set[int] = set()
    for begin, end in spans:
        positions.update(range(begin, end))
    return positions


def _matches_outside_literals(pattern: re.Pattern[str], stmt: str) -> Iterator[re.Match[str]]:
    """The matches of `pattern` in `stmt` that start in SQL text, lazily.

    The pattern runs over the whole text as its own finditer does; a match
    that starts inside a literal or comment is dropped (it still consumed its
    text). When the text cannot be read, every match is handed out.

    >>> pattern = re.compile(r"\\bfrom\\b", re.IGNORECASE)
    >>> [m.start() for m in _matches_outside_literals(pattern, "select 'from' from t")]
    [14]
    """
    matches = pattern.finditer(stmt)
    starts: list[int] | None = None
    ends: list[int] = []
    for match in matches:
        if starts is None:
            # The text is read only once a match needs judging: most
            # statements have none.
            spans, complete = _code_spans(stmt)
            if not complete:
                yield match
                yield from matches
                return
            starts = [begin for begin, _ in spans]
            ends = [end for _, end in spans]
        k = bisect_right(starts, match.start()) - 1
        if k >= 0 and match.start() < ends[k]:
            yield match


def _word_at(stmt: str, i: int, word: str) -> bool:
    """Whether the lower-case `word` stands as a whole word at position `i`.

    Letters and digits are meant in the Unicode sense; "$" and punctuation are
    boundaries. `word` must be given in lower case.

    >>> _word_at("(with", 1, "with"), _word_at("withx", 0, "with")
    (True, False)
    """
    end = i + len(word)
    if stmt[i:end].lower() != word:
        return False
    if i > 0 and _is_word_char(stmt[i - 1]):
        return False
    return end >= len(stmt) or not _is_word_char(stmt[end])


def _strip_leading_ctes(stmt: str) -> str:
    """`stmt` from its write keyword on, without a leading WITH clause.

    The first INSERT, DELETE, UPDATE or MERGE at parenthesis depth 0 in SQL
    text ends the WITH clause. A statement that does not begin with "with",
    has no such keyword or cannot be read comes back unchanged.

    >>> _strip_leading_ctes("WITH a AS (SELECT 1) DELETE FROM t")
    'DELETE FROM t'
    """
    text = stmt.lstrip()
    if text[:4].lower() != "with":
        return stmt
    spans, complete = _code_spans(text)
    if not complete:
        return stmt
    depth = 0
    for begin, end in spans:
        for token in _CTE_SCAN_RE.finditer(text, begin, end):
            t = token.group()
            if t == "(":
                depth += 1
            elif t == ")":
                depth -= 1
            elif depth == 0 and _keyword_at(text, token.start(), t.lower(), begin):
                return text[token.start() :]
    return stmt


def _has_comment_or_returning_outside_literals(stmt: str) -> bool:
    """Whether `stmt` carries a comment or a RETURNING clause of its own.

    Either rules out appending " RETURNING *". A text that cannot be read
    counts as carrying a comment.

    >>> _has_comment_or_returning_outside_literals("UPDATE t SET x = 1 WHERE n = '--'")
    False
    """
    if _LEX_EVENT_RE.search(stmt) is None:
        # Nothing can open a literal or a comment: the text is all SQL.
        return any(
            _keyword_at(stmt, w.start(), "returning", 0) for w in _RETURNING_RE.finditer(stmt)
        )
    for kind, begin, end, terminated in _lex(stmt):
        if kind == _COMMENT or not terminated:
            return True
        if kind == _CODE:
            for word in _RETURNING_RE.finditer(stmt, begin, end):
                if _keyword_at(stmt, word.start(), "returning", begin):
                    return True
    return False


def _split_top_level_where(stmt: str) -> WhereSplit:
    """Cut an UPDATE at its WHERE keyword at parenthesis depth 0.

    Returns (before_where, predicate, placeholders_before_where): the exact
    text before the keyword, the exact text after it, and the number of "?"
    placeholders in SQL text before it. Without such a WHERE the answer is
    (stmt, None, count of the whole text); when a literal or comment that
    never closes comes before it, (None, None, 0).

    >>> _split_top_level_where("UPDATE t SET a = ? WHERE b = ?")
    ('UPDATE t SET a = ? ', ' b = ?', 1)
    """
    depth = 0
    placeholders = 0
    for kind, begin, end, terminated in _lex(stmt):
        if kind != _CODE:
            if not terminated:
                return None, None, 0
            continue
        for token in _WHERE_SCAN_RE.finditer(stmt, begin, end):
            t = token.group()
            if t == "(":
                depth += 1
            elif t == ")":
                depth -= 1
            elif t == "?":
                placeholders += 1
            elif depth == 0 and _keyword_at(stmt, token.start(), "where", begin):
                return stmt[: token.start()], stmt[token.end() :], placeholders
    return stmt, None, placeholders


# The head of a plain UPDATE up to its SET: the target (qualified or not, quoted
# or not) and an optional alias, which is never the word SET itself.
_NAME_PART = r'(?:"(?:[^"]|"")+"|[A-Za-z_][A-Za-z0-9_$]*)'
_UPDATE_HEAD_RE = re.compile(
    r"\s*update\s+(?:"
    + _NAME_PART
    + r"\s*\.\s*){0,2}"
    + _NAME_PART
    + r"(?:\s+(?:as\s+)?(?!set\b)"
    + _NAME_PART
    + r")?\s+set\s+",
    re.IGNORECASE,
)
_ASSIGNED_COLUMN_RE = re.compile(r'\s*(?:"((?:[^"]|"")+)"|([A-Za-z_][A-Za-z0-9_$]*))\s*=(?!=)')
_SET_END_SCAN_RE = re.compile(r"[()]|from|returning", re.IGNORECASE | re.ASCII)


def _updated_columns(stmt: str) -> tuple[str, ...] | None:
    """The lower-case columns a plain UPDATE sets, or None when the text does not tell.

    Only one UPDATE statement (no WITH before it) whose SET list is a comma
    list of `column = value` items answers; a row-valued SET, an unreadable
    literal or any other shape answers None, and the caller counts the whole
    rows as written.

    >>> _updated_columns('UPDATE "route" tbl SET "flow" = sol.value FROM s sol WHERE tbl.id = sol.id')
    ('flow',)
    >>> _updated_columns("UPDATE t SET a = f(1, 2), b = 'x, y' WHERE c = ?")
    ('a', 'b')
    """
    head = _UPDATE_HEAD_RE.match(stmt)
    if head is None or sum(1 for part in _split_statements(stmt) if part.strip()) != 1:
        return None
    before_where, _predicate, _placeholders = _split_top_level_where(stmt)
    if before_where is None or len(before_where) < head.end():
        return None
    assignments = before_where[head.end() :]
    depth = 0
    cut = len(assignments)
    for kind, begin, end, terminated in _lex(assignments):
        if not terminated:
            return None
        if kind != _CODE or cut < len(assignments):
            continue
        for token in _SET_END_SCAN_RE.finditer(assignments, begin, end):
            t = token.group()
            if t == "(":
                depth += 1
            elif t == ")":
                depth -= 1
            elif depth == 0 and _keyword_at(assignments, token.start(), t.lower(), begin):
                cut = token.start()
                break
    columns = []
    for item in _split_top_level_commas(assignments[:cut]):
        assigned = _ASSIGNED_COLUMN_RE.match(item)
        if assigned is None:
            return None
        quoted, plain = assigned.groups()
        columns.append((quoted.replace('""', '"') if quoted is not None else plain).lower())
    return tuple(columns) if columns else None


def _split_top_level_commas(text: str) -> list[str]:
    """Split a comma list at the commas at parenthesis depth 0 in SQL text.

    Items are exact slices, untrimmed, empty ones kept. A comma inside a
    literal, comment, function call or nested tuple does not split; when the
    text ends inside a literal, the rest is one item.

    >>> _split_top_level_commas("'a,b', f(1, 2), $$c,d$$")
    ["'a,b'", ' f(1, 2)', ' $$c,d$$']
    """
    if "," not in text:
        return [text]
    return _split_at_depth_zero(text, _LIST_SCAN_RE)


def _tuple_close(text: str, start: int) -> int | None:
    """The position of the ")" that closes the "(" at `start`, or None."""
    depth = 0
    for kind, begin, end, terminated in _lex(text, start):
        if kind != _CODE:
            if not terminated:
                return None
            continue
        for paren in _PAREN_RE.finditer(text, begin, end):
            if paren.group() == "(":
                depth += 1
            else:
                depth -= 1
                if depth == 0:
                    return paren.start()
    return None


def _tuple_items(text: str, open_at: int, close_at: int) -> list[str]:
    inner = text[open_at + 1 : close_at]
    if not inner.strip():
        return []
    return _split_top_level_commas(inner)


def _split_sql_tuple(text: str) -> list[str] | None:
    """The items of the parenthesised tuple that `text` opens with.

    None when `text` does not begin with "(" or the tuple never closes. Only
    the first tuple is read; see `_split_sql_tuples` for every row of a
    multi-row VALUES list.

    >>> _split_sql_tuple("('c)d', 10), (3, 4)")
    ["'c)d'", ' 10']
    """
    if not text or text[0] != "(":
        return None
    close_at = _tuple_close(text, 0)
    if close_at is None:
        return None
    return _tuple_items(text, 0, close_at)


def _skip_blank(text: str, pos: int) -> int | None:
    """The first position at or after `pos` that is neither white space nor comment.

    None when a block comment there never closes.
    """
    n = len(text)
    while pos < n:
        if text[pos].isspace():
            pos += 1
        elif text.startswith("--", pos) or text.startswith("/*", pos):
            pos, terminated = _skip_comment(text, pos)
            if not terminated:
                return None
        else:
            break
    return pos


def _split_sql_tuples(text: str) -> list[list[str]] | None:
    """The items of every tuple of a VALUES list, row by row.

    `text` opens with the first tuple's "(" (as the VALUES text of an INSERT
    does); tuples are separated by commas, and after the last one only white
    space, comments and semicolons may follow. Anything else after the rows
    (ON CONFLICT, RETURNING, a further clause) and any tuple that never closes
    makes the answer None, since the rows written can then not be read off
    the text alone. One pass over the text, however many rows it holds.

    >>> _split_sql_tuples("(1, 'a'), (2, 'b');")
    [['1', " 'a'"], ['2', " 'b'"]]
    """
    if not text or text[0] != "(":
        return None
    rows: list[list[str]] = []
    items: list[str] = []
    depth = 0
    item_start = 0
    expect = _EXPECT_TUPLE
    for kind, begin, end, terminated in _lex(text):
        if not terminated:
            return None
        if kind == _COMMENT:
            continue
        if kind == _LITERAL:
            if depth == 0:
                return None
            continue
        for token in _TUPLES_SCAN_RE.finditer(text, begin, end):
            t = token.group()
            if depth:
                if t == "(":
                    depth += 1
                elif t == ")":
                    depth -= 1
                    if depth == 0:
                        last = text[item_start : token.start()]
                        if items or last.strip():
                            items.append(last)
                        rows.append(items)
                        expect = _EXPECT_SEPARATOR
                elif t == "," and depth == 1:
                    items.append(text[item_start : token.start()])
                    item_start = token.end()
            elif expect == _EXPECT_TUPLE:
                if t != "(":
                    return None
                depth, items, item_start = 1, [], token.end()
            elif t == ";":
                expect = _EXPECT_END
            elif t != "," or expect == _EXPECT_END:
                return None
            else:
                expect = _EXPECT_TUPLE
    if depth or expect == _EXPECT_TUPLE:
        return None
    return rows


def _unquote_sql_literal(token: str) -> str:
    """One VALUES item's text as the value it spells.

    The item is trimmed; a token enclosed in a pair of single or double quotes
    loses them and has each doubled quote of that kind reduced to one.
    Anything else (numbers, NULL, expressions, escape and dollar-quoted
    strings) comes back as its trimmed text.

    >>> _unquote_sql_literal("  'it''s' ")
    "it's"
    """
    trimmed = token.strip()
    if len(trimmed) >= 2 and trimmed[0] == trimmed[-1] and trimmed[0] in "'\"":
        quote = trimmed[0]
        return trimmed[1:-1].replace(quote + quote, quote)
    return trimmed


def _split_at_depth_zero(text: str, scan_re: re.Pattern) -> list[str]:
    """Exact slices of `text` between the separators that `scan_re` finds in SQL
    code at parenthesis depth 0 (the pattern matches "(", ")" and the separator)."""
    pieces = []
    piece_start = 0
    depth = 0
    for kind, begin, end, _terminated in _lex(text):
        if kind != _CODE:
            continue
        for mark in scan_re.finditer(text, begin, end):
            c = mark.group()
            if c == "(":
                depth += 1
            elif c == ")":
                depth -= 1
            elif depth == 0:
                pieces.append(text[piece_start : mark.start()])
                piece_start = mark.end()
    pieces.append(text[piece_start:])
    return pieces


# What `_values_as_placeholders` replaces (a string literal, a number standing as
# a token of its own), keeps (a quoted name) or cannot read safely (an escape or
# typed string such as E'..' glued to its prefix, a dollar-quoted string, a
# backquoted name, a comment, a literal left open), in one pass.
_VALUE_TOKEN_RE = re.compile(
    r"(?P<string>(?<![\w$])'(?:[^']|'')*')"
    r'|(?P<name>"(?:[^"]|"")*")'
    r"|(?P<number>(?<![\w.$])\d+(?:\.\d+)?(?:[eE][+-]?\d+)?(?![\w.$]))"
    r"|(?P<unread>'|\"|`|\$(?!\d)|--|/\*)"
)


def _values_as_placeholders(sql: str) -> str:
    """`sql` with each string literal and number in it written as "?": the shape
    that texts differing only in their values share. `sql` itself when it holds
    none, or anything that the one pass cannot read as DuckDB would.

    >>> _values_as_placeholders("UPDATE t1 SET a = 'it''s', b = 2.5e3 WHERE id = 7")
    'UPDATE t1 SET a = ?, b = ? WHERE id = ?'
    >>> _values_as_placeholders("DELETE FROM t WHERE a = 1 -- the first")
    'DELETE FROM t WHERE a = 1 -- the first'
    """
    pieces: list[str] = []
    last = 0
    for token in _VALUE_TOKEN_RE.finditer(sql):
        kind = token.lastgroup
        if kind == "name":
            continue
        if kind == "unread":
            return sql
        pieces.append(sql[last : token.start()])
        pieces.append("?")
        last = token.end()
    if not pieces:
        return sql
    pieces.append(sql[last:])
    return "".join(pieces)
