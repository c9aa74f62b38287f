"""A text value that generated code compares with and that nothing in the data has.

A question names values in its own words ("the analysts", "in London"), and a
model writing code for it guesses how the data spell them ("Analyst" for
"analyst"). The code runs and answers with nothing: no error, and a wrong
answer. `unmatched_value_note` finds, in an empty answer's code, each equality
between a text property and a written value that no entity has, and says so;
asked to, it also says which values the property does have, nearest first, so
the next attempt can use one (values of the data then reach the language model,
which no other note does).

>>> unmatched_value_note(model, 'result = where(Person.city == "paris")...', [])  # doctest: +SKIP
'The code ran, but its answer is empty: Person.city is never "paris". ...'
"""

from __future__ import annotations

import ast
import difflib
import json
from typing import Any

from korvo_duckdb.nlq.code_names import ref_variables
from korvo_duckdb.nlq.schema import concept_members

__all__ = ["unmatched_value_note"]

_SHOWN_VALUES = 8
_SHOWN_LENGTH = 40


def _nothing(value: Any) -> bool:
    """A missing value, or a count or a sum of nothing."""
    if value is None:
        return True
    return isinstance(value, (int, float)) and not isinstance(value, bool) and value == 0


def is_empty_answer(answer: Any) -> bool:
    """No rows, or rows whose every value is missing or zero (an aggregate over nothing)."""
    if answer is None:
        return True
    if hasattr(answer, "to_dict") and hasattr(answer, "isna"):  # a data frame
        return bool(answer.empty or (answer.isna() | (answer == 0)).all().all())
    rows = [answer] if isinstance(answer, dict) else answer
    if not isinstance(rows, list):
        return _nothing(answer)
    return all(isinstance(row, dict) and all(map(_nothing, row.values())) for row in rows)


def _compared_texts(code: str, model: Any) -> list[tuple[Any, str, ast.Constant]]:
    """(concept, text member, written value) of each `x.member == "value"` in `code`."""
    try:
        tree = ast.parse(code)
    except SyntaxError:
        return []
    concepts = dict(model.concept_index.items())
    variables = {name: concepts[c] for name, c in ref_variables(tree, concepts).items()}
    names = {**concepts, **variables}
    found = []
    for node in ast.walk(tree):
        if not isinstance(node, ast.Compare) or len(node.ops) != 1:
            continue
        if not isinstance(node.ops[0], ast.Eq):
            continue
        sides = [node.left, node.comparators[0]]
        written = [s for s in sides if isinstance(s, ast.Constant)]
        members = [s for s in sides if isinstance(s, ast.Attribute)]
        if len(written) != 1 or not isinstance(written[0].value, str) or len(members) != 1:
            continue
        member = members[0]
        if not isinstance(member.value, ast.Name) or member.value.id not in names:
            continue
        concept = names[member.value.id]
        declared = dict(concept_members(concept)).get(member.attr)
        if declared is None or declared.is_concept_to_concept or str(declared.target) != "String":
            continue
        found.append((concept, member.attr, written[0]))
    return found


def _values_of(model: Any, concept: Any, member: str) -> list[str]:
    frame = model.select(getattr(concept, member)).to_df()
    return [str(v) for v in frame.iloc[:, 0].dropna().unique()]


def _shown(values: list[str], written: str) -> str:
    lowered = {v.lower(): v for v in values}
    nearest = difflib.get_close_matches(written.lower(), list(lowered), n=3, cutoff=0.5)
    ordered = [lowered[v] for v in nearest] + sorted(v for v in values if v.lower() not in nearest)
    quoted = [f'"{v[:_SHOWN_LENGTH]}"' for v in ordered[:_SHOWN_VALUES]]
    more = ", ..." if len(values) > _SHOWN_VALUES else ""
    return ", ".join(quoted) + more


def data_spelling(written: str, values: list[str]) -> str | None:
    """The one value of `values` that `written` differs from in letter case or surrounding
    spaces alone ("Engineer" for "engineer"): a misspelling whose mend is certain."""
    folded = written.strip().casefold()
    same = {v for v in values if v.strip().casefold() == folded}
    return same.pop() if len(same) == 1 else None


def _respelt(code: str, mends: list[tuple[ast.Constant, str]]) -> str:
    """`code` with each written value replaced by the data's spelling, in place."""
    # The parser counts lines at newlines alone and columns in UTF-8 bytes.
    lines = code.encode().split(b"\n")
    offsets = [0]
    for line in lines:
        offsets.append(offsets[-1] + len(line) + 1)
    source = code.encode()
    spans = []
    for node, spelt in mends:
        if node.end_lineno is None or node.end_col_offset is None:
            continue
        start = offsets[node.lineno - 1] + node.col_offset
        end = offsets[node.end_lineno - 1] + node.end_col_offset
        spans.append((start, end, spelt))
    for start, end, spelt in sorted(spans, reverse=True):
        source = source[:start] + _quoted(spelt).encode() + source[end:]
    return source.decode()


def _quoted(text: str) -> str:
    """A Python string literal for `text` (a JSON string is one)."""
    return json.dumps(text, ensure_ascii=False)


def unmatched_value_note(
    model: Any, code: str, answer: Any, *, show_values: bool = False
) -> str | None:
    """Why an empty answer may be wrong: the written text values no entity has (and, with
    `show_values`, values their properties do have); None when the answer has rows or
    every value exists."""
    if not is_empty_answer(answer):
        return None
    notes = []
    mends: list[tuple[ast.Constant, str]] = []
    for concept, member, constant in _compared_texts(code, model):
        written = constant.value
        values = _values_of(model, concept, member)
        if written in values:
            continue
        note = f'{concept._concept_name}.{member} is never "{written}"'
        if show_values:
            note += "; its values include: " + (_shown(values, written) if values else "none")
            spelt = data_spelling(written, values)
            if spelt is not None:
                mends.append((constant, spelt))
        notes.append(note)
    if not notes:
        return None
    listed = ", spelled exactly as listed (the same case)" if show_values else ""
    text = (
        "The code ran, but its answer is empty: "
        + "; ".join(notes)
        + f". Compare with a value the data has{listed}."
    )
    if mends:
        # A small model told the spelling often repeats its attempt; the attempt with
        # the data's spelling is what it needs to copy.
        text += (
            f"\nThe same code with the data's spelling:\n```python\n{_respelt(code, mends)}\n```"
        )
    return text
