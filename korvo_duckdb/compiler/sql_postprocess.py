"""Text rewrites of the SQL the engine returns, applied before it is cached.

`postprocess_sql` runs, in this order: the ``allowed_in`` suffix, aggregate
conditions moved from WHERE to HAVING (`fix_where_having`), negation-only
aliases turned into NOT EXISTS sub-queries (`rewrite_not_exists`), NOT EXISTS
conjuncts over one bridge table turned into anti joins
(`rewrite_anti_semijoin_exists`), and parameter markers turned into DuckDB
named parameters (``'__DREV_PARAM_limit__'`` becomes ``$limit``).

The engine already writes aggregate conditions in HAVING and negations as NOT
EXISTS or ANTI JOIN, so on its output these rewrites find nothing to do; they
stay for SQL of the shapes they describe. Each works on the raw text with
regular expressions and parenthesis counting, never a parser, and a shape it
does not recognise comes out unchanged.

The scans never look inside string literals, comments or quoted names: every
function reads a masked copy of its text (same length, the inside of each
literal and comment blanked out) to find keywords, parentheses, conjunctions
and aggregate calls, and cuts its result from the original text at the
positions found. So a literal holding ``" AND "``, ``UNION ALL``, ``WHERE`` or
``SUM(`` comes through unchanged, and ``CHECKSUM(`` is not ``SUM(``.

    >>> postprocess_sql("SELECT * FROM t LIMIT '__DREV_PARAM_n__'")
    'SELECT * FROM t LIMIT $n'
"""

from __future__ import annotations

import re

from korvo_duckdb.proxy_sql import _CODE, _COMMENT, _LITERAL, _lex
from korvo_duckdb.proxy_sql import _split_top_level_commas as split_top_level_commas

__all__ = [
    "fix_where_having",
    "postprocess_sql",
    "rewrite_anti_semijoin_exists",
    "rewrite_not_exists",
    "split_top_level_commas",
]

# Stands in for every masked character: no word character, blank, quote,
# parenthesis, comma or operator, so no pattern of this module matches it.
_FILL = "\x01"

_UNION_ALL_RE = re.compile(r"\bUNION\s+ALL\b", re.IGNORECASE)
_MARKER_CONTENT_RE = re.compile(r"__DREV_PARAM_(\w+)__")
_ALLOWED_IN = '."allowed_in"'
_NOT_EXISTS_TRIGGER = "NOT(EXISTS (SELECT 1 FROM"

_WHERE_RE = re.compile(r"\bWHERE\b", re.IGNORECASE)
_GROUP_BY_RE = re.compile(r"\bGROUP\s+BY\b", re.IGNORECASE)
_HAVING_RE = re.compile(r"\bHAVING\b", re.IGNORECASE)
_TRAILING_CLAUSE_RES = (
    re.compile(r"\bQUALIFY\b", re.IGNORECASE),
    re.compile(r"\bORDER\s+BY\b", re.IGNORECASE),
    re.compile(r"\bLIMIT\b", re.IGNORECASE),
)
# Whole words: CHECKSUM( or MY_SUM( is no SUM(.
_AGGREGATE_CALL_RE = re.compile(
    r"\b(?:COUNT|SUM|AVG|MIN|MAX|ANY_VALUE|ALL_DIFFERENT)\(", re.IGNORECASE
)
_BETWEEN_RE = re.compile(r"\bBETWEEN\b", re.IGNORECASE)
_OR_RE = re.compile(r"\bOR\b", re.IGNORECASE)

_FROM_WHERE_RE = re.compile(r"\bFROM\s+(.*?)\s+WHERE\b", re.IGNORECASE | re.DOTALL)
_STAR_RE = re.compile(r"\*")
_NUMERIC_AGGREGATE_RE = re.compile(
    r"\b(?:count|sum|min|max|avg|product|stddev_samp|stddev_pop|var_pop|var_samp|median|mode"
    r"|entropy|approx_count_distinct|string_agg)\s*\(\s*[0-9]",
    re.IGNORECASE,
)
_ENTRY_RE = re.compile(r'"(\w+)"\s+AS\s+"(\w+)"', re.IGNORECASE)
_WHERE_CONDITION_RE = re.compile(
    r"WHERE\s+(.*?)(?:\s+GROUP\s+BY\b|\s+ORDER\s+BY\b|\s*$)", re.IGNORECASE | re.DOTALL
)
_GROUP_BY_LIST_RE = re.compile(
    r"\bGROUP\s+BY\s+(.*?)(?:\s+ORDER\s+BY\b|\s+HAVING\b|\s*$)", re.IGNORECASE | re.DOTALL
)
_QUOTED_WORD_RE = re.compile(r'"(\w+)"')

_ANTI_MARKER = 'NOT(EXISTS (SELECT 1 FROM "'
_ANTI_INNER_RE = re.compile(r'EXISTS \(SELECT 1 FROM "(\w+)" WHERE (.*)\)\Z', re.DOTALL)
_AS_QUOTED_RE = re.compile(r'AS "(\w+)"')
_TAIL_RE = re.compile(r"\b(GROUP BY|HAVING|QUALIFY|ORDER BY|LIMIT)\b", re.IGNORECASE)


# ----------------------------------------------------------------------
# Masked text
# ----------------------------------------------------------------------


class _Masked:
    """A SQL text with two masked copies of the same length.

    `code` blanks the inside of every string literal, comment and quoted name
    (a quoted name keeps its two quote characters); keywords, parentheses and
    conjunctions are searched there. `names` blanks literals and comments but
    keeps quoted names whole; quoted names are read there. A text that ends
    inside a literal is masked to its end, so nothing there is ever rewritten.
    """

    __slots__ = ("code", "names", "raw")

    def __init__(self, raw: str) -> None:
        self.raw = raw
        if not any(ch in raw for ch in "'\"`$-/"):
            self.code = self.names = raw
            return
        code = list(raw)
        names = list(raw)
        for kind, begin, end, terminated in _lex(raw):
            if kind == _CODE:
                continue
            opener = raw[begin]
            fill = _FILL * (end - begin)
            if kind != _COMMENT and opener in '"`':
                # A quoted name: its quotes stay visible in `code`.
                inner_end = end - 1 if terminated else end
                code[begin + 1 : inner_end] = _FILL * (inner_end - begin - 1)
            else:
                code[begin:end] = fill
                names[begin:end] = fill
        self.code = "".join(code)
        self.names = "".join(names)

    def __getitem__(self, span: slice) -> _Masked:
        piece = object.__new__(_Masked)
        piece.raw = self.raw[span]
        piece.code = self.code[span]
        piece.names = self.names[span]
        return piece

    def __len__(self) -> int:
        return len(self.raw)

    def strip(self) -> _Masked:
        # Blanks are never masked, so the masks and the text strip alike.
        start = len(self.code) - len(self.code.lstrip())
        end = len(self.code.rstrip())
        return self[start:end] if end > start else self[0:0]


def _quoted_words(piece: _Masked) -> list[str]:
    return _QUOTED_WORD_RE.findall(piece.names)


def _split_conjuncts(text: _Masked) -> list[_Masked]:
    """The top-level AND operands of a condition, trimmed, in order.

    " AND " (letters in any case) at parenthesis depth 0 separates them, except
    the AND that belongs to a BETWEEN. A last operand holding any character,
    blanks included, is kept.
    """
    code = text.code
    pieces: list[_Masked] = []
    depth = 0
    open_betweens = 0
    start = 0
    i = 0
    n = len(code)
    while i < n:
        ch = code[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if depth == 0:
            if (ch == "B" or ch == "b") and _BETWEEN_RE.match(code, i) and _word_starts(code, i):
                open_betweens += 1
            elif code[i : i + 5].upper() == " AND ":
                if open_betweens:
                    open_betweens -= 1
                else:
                    pieces.append(text[start:i].strip())
                    i += 5
                    start = i
                    continue
        i += 1
    if start < n:
        pieces.append(text[start:n].strip())
    return pieces


def _word_starts(code: str, i: int) -> bool:
    return i == 0 or not (code[i - 1].isalnum() or code[i - 1] == "_")


def _has_top_level_or(code: str) -> bool:
    depth = 0
    for i, ch in enumerate(code):
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        elif depth == 0 and (ch == "O" or ch == "o") and _OR_RE.match(code, i):
            if _word_starts(code, i):
                return True
    return False


def _blocks(text: _Masked) -> list[_Masked]:
    """The text cut at every UNION ALL (outside literals), separators removed."""
    pieces = []
    start = 0
    for match in _UNION_ALL_RE.finditer(text.code):
        pieces.append(text[start : match.start()])
        start = match.end()
    pieces.append(text[start:])
    return pieces


# ----------------------------------------------------------------------
# The pipeline
# ----------------------------------------------------------------------


def postprocess_sql(res_sql: str) -> str:
    """Every text rewrite of the engine's SQL, in the fixed order; see the module text."""
    text = res_sql
    if "allowed_in" in text:
        text = _suffix_allowed_in(text)
    text = fix_where_having(text)
    if "NOT(" in text and "NOT(" in _Masked(text).code:
        blocks = _blocks(_Masked(text))
        if len(blocks) > 1:
            text = " UNION ALL ".join(rewrite_not_exists(block.raw) for block in blocks)
        else:
            text = rewrite_not_exists(text)
    if _NOT_EXISTS_TRIGGER in text and _NOT_EXISTS_TRIGGER in _Masked(text).code:
        rewritten = []
        for block in _blocks(_Masked(text)):
            piece = block.raw
            while _NOT_EXISTS_TRIGGER in piece:
                again = rewrite_anti_semijoin_exists(piece)
                if again == piece:
                    break
                piece = again
            rewritten.append(piece)
        text = " UNION ALL ".join(rewritten)
    if "__DREV_PARAM_" in text:
        text = _named_parameters(text)
    return text


def _suffix_allowed_in(text: str) -> str:
    """Append ``|| ''`` to every column written ``."allowed_in"`` outside literals."""
    masked = _Masked(text).names
    out = []
    last = 0
    start = masked.find(_ALLOWED_IN)
    while start >= 0:
        end = start + len(_ALLOWED_IN)
        out.append(text[last:end])
        out.append(" || ''")
        last = end
        start = masked.find(_ALLOWED_IN, end)
    out.append(text[last:])
    return "".join(out)


def _named_parameters(text: str) -> str:
    """Each literal or quoted name that is exactly a parameter marker becomes ``$name``.

    A literal that merely contains a marker (``'''__DREV_PARAM_x__'''``) is a
    user's value and stays.
    """
    out = []
    last = 0
    for kind, begin, end, terminated in _lex(text):
        if kind != _LITERAL or not terminated or text[begin] not in "'\"":
            continue
        marker = _MARKER_CONTENT_RE.fullmatch(text, begin + 1, end - 1)
        if marker is None:
            continue
        out.append(text[last:begin])
        out.append("$" + marker.group(1))
        last = end
    out.append(text[last:])
    return "".join(out)


# ----------------------------------------------------------------------
# Aggregate conditions moved from WHERE to HAVING
# ----------------------------------------------------------------------


def fix_where_having(res_sql: str) -> str:
    """Move the WHERE conditions that call an aggregate into the block's HAVING.

    Works block by block (a statement, a sub-query, a CTE body), from the last
    WHERE to the first. A WHERE is left exactly as it is when no GROUP BY of
    its own block follows it (the WHERE of an aggregate's ``FILTER (WHERE
    ...)`` or of a sub-query is never a block's), when its conditions reach
    into another query (SELECT, UNION or WITH), when a top-level OR ties its
    conditions together, or when none of them calls an aggregate. An existing HAVING gets the moved conditions
    after an AND.

    >>> fix_where_having("SELECT a FROM t WHERE a > 1 AND COUNT(*) > 2 GROUP BY a")
    'SELECT a FROM t  WHERE a > 1 GROUP BY a HAVING COUNT(*) > 2'
    """
    if _WHERE_RE.search(res_sql) is None:
        return res_sql
    text = _Masked(res_sql)
    starts = [match.start() for match in _WHERE_RE.finditer(text.code)]
    for w_idx in reversed(starts):
        segment = _where_to_having(text, w_idx)
        if segment is not None:
            text = _Masked(text.raw[:w_idx] + segment)
    return text.raw


def _where_to_having(text: _Masked, w_idx: int) -> str | None:
    """The rewritten text from the WHERE at `w_idx` on, or None to leave it."""
    code = text.code
    group_by = _GROUP_BY_RE.search(code, w_idx)
    if group_by is None:
        return None
    # The GROUP BY must be this WHERE's own: a ")" closing a parenthesis opened
    # before the WHERE means the WHERE sits inside something else, such as an
    # aggregate's FILTER (WHERE ...) or a sub-query, and the GROUP BY belongs
    # to an outer block.
    if _closes_enclosing_paren(code, w_idx, group_by.start()):
        return None
    where = text[w_idx + 5 : group_by.start()]
    upper = where.code.upper()
    if "SELECT" in upper or "UNION" in upper or "WITH" in upper:
        return None
    # Splitting `a OR b AND c` at its AND would change what it means.
    if _has_top_level_or(where.code):
        return None
    conjuncts = _split_conjuncts(where)
    moved = [c for c in conjuncts if _AGGREGATE_CALL_RE.search(c.code)]
    if not moved:
        return None
    kept = [c for c in conjuncts if not _AGGREGATE_CALL_RE.search(c.code)]

    rest_start = group_by.end()
    end = _grouping_end(code, rest_start)
    grouping = text[rest_start:end]
    rest = text.raw[end:]
    trailing_at = len(grouping)
    for pattern in _TRAILING_CLAUSE_RES:
        found = pattern.search(grouping.code)
        if found is not None:
            trailing_at = found.start()
            break
    columns = grouping[:trailing_at]
    trailing = grouping.raw[trailing_at:]

    having = [c.raw for c in moved]
    existing = _HAVING_RE.search(columns.code)
    if existing is not None:
        condition = columns[existing.end() :].strip()
        columns = columns[: existing.start()]
        if _has_top_level_or(condition.code):
            having.insert(0, "(" + condition.raw + ")")
        else:
            having.insert(0, condition.raw)

    new_where = " WHERE " + " AND ".join(c.raw for c in kept) if kept else ""
    segment = new_where + " GROUP BY " + columns.strip().raw + " HAVING " + " AND ".join(having)
    if trailing or rest[:5].upper() == "UNION":
        segment += " "
    return segment + trailing + rest


def _closes_enclosing_paren(code: str, start: int, end: int) -> bool:
    depth = 0
    for i in range(start, end):
        ch = code[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            if depth == 0:
                return True
            depth -= 1
    return False


def _grouping_end(code: str, start: int) -> int:
    """Where the grouping part after GROUP BY ends: the ")" that closes the
    enclosing sub-query, a UNION at depth 0, or the end of the text."""
    depth = 0
    for i in range(start, len(code)):
        ch = code[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            if depth == 0:
                return i
            depth -= 1
        elif depth == 0 and code[i : i + 5].upper() == "UNION":
            return i
    return len(code)


# ----------------------------------------------------------------------
# Negation-only aliases rewritten to NOT EXISTS
# ----------------------------------------------------------------------


def rewrite_not_exists(sql_str: str) -> str:
    """Move a FROM alias used only inside a negated conjunct into a NOT EXISTS sub-query.

    For comma-style FROM lists: an aliased entry (``"t" AS "j"``) that only a
    ``NOT(...)`` conjunct names, together with at least one other FROM alias,
    leaves the FROM list and the conjunct becomes
    ``NOT EXISTS (SELECT 1 FROM "t" AS "j" WHERE ...)``. Returns `sql_str`
    itself when nothing qualifies.
    """
    text = _Masked(sql_str)
    from_match = _FROM_WHERE_RE.search(text.code)
    if from_match is None:
        return sql_str
    from_clause = text[from_match.start(1) : from_match.end(1)]
    if "JOIN" in from_clause.code.upper():
        return sql_str
    select_part = text[: from_match.start()]
    if _STAR_RE.search(select_part.code) or _NUMERIC_AGGREGATE_RE.search(select_part.code):
        return sql_str
    where_rest = text[from_match.end() - 5 :]

    entries = [_Masked(piece).strip() for piece in split_top_level_commas(from_clause.raw)]
    alias_map: dict[str, str] = {}
    for entry in entries:
        found = _ENTRY_RE.search(entry.names)
        if found is not None:
            alias_map[found.group(2)] = entry.raw

    condition = _WHERE_CONDITION_RE.match(where_rest.code)
    if condition is None:
        return sql_str
    where_content = where_rest[condition.start(1) : condition.end(1)]
    remaining = where_rest.raw[condition.end(1) :]
    conjuncts = _split_conjuncts(where_content)

    def negated(conjunct: _Masked) -> bool:
        return conjunct.code[:4].upper() == "NOT("

    used_elsewhere: set[str] = set(_quoted_words(select_part))
    for conjunct in conjuncts:
        if not negated(conjunct):
            used_elsewhere.update(_quoted_words(conjunct))
    grouping = _GROUP_BY_LIST_RE.search(where_rest.code)
    if grouping is not None:
        used_elsewhere.update(_quoted_words(where_rest[grouping.start(1) : grouping.end(1)]))

    new_conjuncts = []
    moved: set[str] = set()
    for conjunct in conjuncts:
        new_conjuncts.append(conjunct.raw)
        if not negated(conjunct):
            continue
        inner = list(dict.fromkeys(_quoted_words(conjunct)))
        for alias in (a for a in inner if a not in used_elsewhere):
            others = [a for a in inner if a != alias and a in alias_map]
            if alias not in alias_map or not others:
                continue
            body = conjunct[4:]
            if body.code.endswith(")"):
                body = body[:-1]
            new_conjuncts[-1] = (
                "NOT EXISTS (SELECT 1 FROM " + alias_map[alias] + " WHERE " + body.raw + ")"
            )
            moved.add(alias)
            break
    if not moved:
        return sql_str
    kept = [
        entry.raw
        for entry in entries
        if not any('"' + alias + '"' in entry.names for alias in moved)
    ]
    return (
        select_part.raw
        + "FROM "
        + ", ".join(kept)
        + " WHERE "
        + " AND ".join(new_conjuncts)
        + remaining
    )


# ----------------------------------------------------------------------
# Anti-join rewrite
# ----------------------------------------------------------------------


def rewrite_anti_semijoin_exists(sql_str: str) -> str:
    """Turn the first ``NOT(EXISTS (SELECT 1 FROM "t" WHERE ...))`` conjunct into an ANTI JOIN.

    Only a sub-query over one quoted table without alias qualifies; the table
    joins the outer FROM clause as ``ANTI JOIN "t" AS "t_anti1" ON (...)`` and
    the conjunct leaves the WHERE clause. Any other shape comes back unchanged.
    """
    text = _Masked(sql_str)
    code = text.code
    marker = code.find(_ANTI_MARKER)
    if marker < 0:
        return sql_str
    close = _closing_paren(code, marker + 3)
    if close is None:
        return sql_str
    inner = text[marker + 4 : close]
    shape = _ANTI_INNER_RE.match(inner.names)
    if shape is None:
        return sql_str
    table = shape.group(1)
    condition = inner[shape.start(2) : shape.end(2)]

    taken = set(_AS_QUOTED_RE.findall(text.names))
    counter = 1
    while f"{table}_anti{counter}" in taken:
        counter += 1
    alias = f"{table}_anti{counter}"
    qualified = re.compile('"' + re.escape(table) + '"\\.')
    condition_text = _replace_outside_literals(condition, qualified, '"' + alias + '".')

    outer = _FROM_WHERE_RE.search(code)
    if outer is None:
        return sql_str
    where_at = outer.end() - 5
    tail_match = _TAIL_RE.search(code, close + 1)
    tail_at = tail_match.start() if tail_match else len(code)

    before = text[where_at + 5 : marker]
    after = text[close + 1 : tail_at]
    trimmed_before = before.code.rstrip()
    trimmed_after = after.code.lstrip()
    if trimmed_before.endswith("AND"):
        before = before[: len(trimmed_before) - 3]
    elif trimmed_after.startswith("AND"):
        after = after[len(after.code) - len(trimmed_after) + 3 :]
    body = (before.raw + after.raw).strip()
    tail = text.raw[tail_at:]

    result = text.raw[:where_at] + f'ANTI JOIN "{table}" AS "{alias}" ON ({condition_text}) '
    if body:
        result += "WHERE " + body
    if tail:
        result += (" " if body else "") + tail
    return result


def _closing_paren(code: str, opening: int) -> int | None:
    depth = 0
    for i in range(opening, len(code)):
        if code[i] == "(":
            depth += 1
        elif code[i] == ")":
            depth -= 1
            if depth == 0:
                return i
    return None


def _replace_outside_literals(text: _Masked, pattern: re.Pattern, replacement: str) -> str:
    out = []
    last = 0
    for found in pattern.finditer(text.names):
        out.append(text.raw[last : found.start()])
        out.append(replacement)
        last = found.end()
    out.append(text.raw[last:])
    return "".join(out)
