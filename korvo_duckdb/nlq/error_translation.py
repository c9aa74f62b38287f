"""Failures of generated code, turned into text that an LLM and a user can act on.

Errors from DuckDB and the engine speak the compiler's language: the whole
serialised query standing as a table name, generated aliases, a parser error
wrapped in JSON. `translate_error` puts the kind of error in front, unwraps the
JSON, collapses the embedded query into a marker, maps generated aliases back to
their concepts and appends advice for the query shapes known to be unsupported.
Each step leaves text it does not apply to unchanged.

>>> translate_error(ZeroDivisionError("division by zero"))
'ZeroDivisionError: division by zero'
"""

from __future__ import annotations

import difflib
import json
import re
from typing import Any

from korvo_duckdb.concept_reference import UNDECLARED_PROPERTY_TAIL
from korvo_duckdb.nlq.code_names import ref_variables
from korvo_duckdb.nlq.sandbox import SandboxExecutionError, build_restricted_namespace
from korvo_duckdb.nlq.schema import concept_members, incoming_links, reverse_call_text

__all__ = ["translate_error"]

_DYNAMIC_QUERY_JSON_RE = re.compile(r"Failed to bind dynamic query: (\{.*\})")
_DREV_QUERY_SENTINEL_RE = re.compile(r'"?drev_query_\[[^"\n]*"?')
# The link a "nothing relates them" refusal suggests, over concept names.
_SUGGESTED_LINK_RE = re.compile(
    r"relating them, e\.g\. where\(([A-Za-z_]\w*)\.([A-Za-z_]\w*)\(([A-Za-z_]\w*)\)\)"
)
_ALIAS_RE = re.compile(r"\b[A-Za-z_][A-Za-z0-9_]*_\d+\b")
_ALIAS_STEM_RE = re.compile(r"_\d+$")
# The library's refusal of a member a concept does not declare. Its advice (declare
# the member) is for a model's author; generated code may only read.
# The same refusal where another concept declares the member: its text names
# those concepts ("Defined on: ...") but not the links that reach them.
_UNDECLARED_MEMBER_RE = re.compile(
    r"\b([A-Za-z_][A-Za-z0-9_]*) has no property '([^'\n]*)'(?:"
    + re.escape(UNDECLARED_PROPERTY_TAIL)
    + r"|\.\n\nNot reachable from [A-Za-z_][A-Za-z0-9_]* \(within [^)\n]*\)\. "
    r"Defined on: ([A-Za-z_][A-Za-z0-9_, ]*))"
)

_KNOWN_PATTERNS = [
    (
        re.compile(r"LATERAL join cannot contain (aggregates|window functions)"),
        "a correlated aggregate/window function referencing an outer concept isn't "
        "supported in this shape -- try `.per(...)` directly on the outer concept "
        "instead, or restructure so the aggregate doesn't need to reference the outer "
        "reference.",
    ),
    (
        re.compile(r"Cannot join the WCOJ result back to concept"),
        "an internal join-strategy limit was hit joining through a concept with a "
        "composite primary key inside a filtered aggregate -- not a rule violation in "
        "the query itself, but this specific shape isn't supported yet; try "
        "restructuring the join or filing this as a repro.",
    ),
]

# Stems of the aliases that queries and set operations receive: no name a user
# chose stands behind them.
_INTERNAL_ALIAS_STEMS = frozenset({"query", "union", "intersect", "except"})

_UNKNOWN_NAME_RE = re.compile(r"NameError: name '([A-Za-z_][A-Za-z0-9_]*)' is not defined")
_TYPE_MEMBER_RE = re.compile(r"'Type' object has no attribute '([A-Za-z_][A-Za-z0-9_]*)'")
_VALUE_MEMBER_RE = re.compile(
    r"PropertyReference '([A-Za-z_][A-Za-z0-9_]*)' has no attribute '([A-Za-z_][A-Za-z0-9_]*)'"
)
_PRIMITIVE_TYPES = ("Float", "Integer", "String", "Boolean", "Date", "DateTime")

_NOTE_SEPARATOR = "\n\nKorvo note: "
_ELISION_MARKER = "<compiled query>"


def _json_text(value: Any) -> str:
    if isinstance(value, str):
        return value
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return str(value)
    return json.dumps(value)


def _unwrap_double_encoded_json(message: str) -> str:
    match = _DYNAMIC_QUERY_JSON_RE.search(message)
    if match is None:
        return message
    try:
        payload = json.loads(match.group(1))
    except ValueError:
        return message
    if not isinstance(payload, dict):
        return message
    inner = payload.get("exception_message")
    if not inner:
        return message
    position = payload.get("position")
    suffix = f" (position {_json_text(position)})" if position else ""
    return (
        message[: match.start()] + "syntax error in the compiled SQL: " + _json_text(inner) + suffix
    )


def _elide_drev_query_sentinel(message: str) -> str:
    return _DREV_QUERY_SENTINEL_RE.sub(_ELISION_MARKER, message)


def _deobfuscate_aliases(message: str, model: Any) -> str:
    concept_names = {c._concept_name for c in model.concepts} if model is not None else set()

    def _replace(m: re.Match) -> str:
        token = m.group(0)
        stem = _ALIAS_STEM_RE.sub("", token)
        if stem in concept_names:
            return f"`{stem}` (your `.ref()` of it)"
        if stem in _INTERNAL_ALIAS_STEMS:
            return "an internal intermediate query"
        return token

    return _ALIAS_RE.sub(_replace, message)


def _advise_on_undeclared_members(message: str, model: Any) -> str:
    """Replace the declare-it advice by the members the concept has and the links
    that lead to it, which is what code that may only read can use instead."""
    concepts = {c._concept_name: c for c in model.concepts}
    links = incoming_links(list(concepts.values()))

    def advice(match: re.Match) -> str:
        name, member = match.group(1), match.group(2)
        concept = concepts.get(name)
        if concept is None:
            return match.group(0)
        listed = [
            f"{m} (-> {getattr(value, 'target', '?')})" for m, value in concept_members(concept)
        ]
        text = f"{name} has no member {member!r}. {name}'s members: " + (
            ", ".join(listed) if listed else "none"
        )
        reached = [
            f"{source}.{m} ({reverse_call_text(source, m, value, name)})"
            for source, m, value in links.get(name, [])
            if source != name
        ]
        if reached:
            text += f". Reached from: {'; '.join(reached)}"
        owners = [o.strip() for o in (match.group(3) or "").split(",") if o.strip()]
        routes = [_route_to_owner(name, member, owner, links) for owner in owners]
        if routes:
            text += f". {member!r} is a member of {', '.join(owners)}: " + "; ".join(routes)
        return (
            text + ". Use only the members the schema lists (counts and sums are "
            "count(x).per(y) and sum(x.v).per(y), not members)."
        )

    return _UNDECLARED_MEMBER_RE.sub(advice, message)


def _route_to_owner(name: str, member: str, owner: str, links: dict) -> str:
    """How code reads `owner`'s `member` from a variable of `name`: through the
    links between the two concepts, either way."""
    own, other = name[:1].lower() or "x", owner[:1].lower() or "y"
    if other == own:
        other += "2"
    walks = [
        f"where({other}.{m}({own}), {other}.{member})"
        for source, m, _ in links.get(name, [])
        if source == owner
    ] + [
        f"where({own}.{m}({other}), {other}.{member})"
        for source, m, _ in links.get(owner, [])
        if source == name
    ]
    if not walks:
        return f"nothing links {name} and {owner} directly; start from a {owner}.ref() instead"
    return f"for {own}, {other} = {name}.ref(), {owner}.ref(), " + " or ".join(walks)


def _line_with(code: str, pattern: str) -> str:
    """The first line of `code` that `pattern` matches, stripped; empty when none does."""
    for line in code.splitlines():
        if re.search(pattern, line):
            return line.strip()
    return ""


def _text_member_of(model: Any, line: str) -> tuple[str, str] | None:
    """A concept and a text member of it to compare a value with: of a concept the line
    names if one has a text member, else of the first concept that has one."""
    concepts = list(model.concepts)
    named = [c for c in concepts if re.search(r"\b" + re.escape(c._concept_name) + r"\b", line)]
    for concept in named + concepts:
        keys = {str(k) for k in (concept.identify_by or {})}
        for member_name, member in concept_members(concept):
            text = not member.is_concept_to_concept and str(member.target) == "String"
            if text and member_name not in keys:
                return concept._concept_name, member_name
    return None


def _advise_on_unknown_names(text: str, model: Any, code: str) -> str:
    """Say which names exist in place of an undefined one, and how a value is written:
    a name the code treats as a concept is often a value of a text member."""
    match = _UNKNOWN_NAME_RE.search(text)
    if match is None:
        return text
    name = match.group(1)
    known = [n for n in build_restricted_namespace(model) if not n.startswith("_")]
    nearest = difflib.get_close_matches(name, known, n=1, cutoff=0.75)
    if not nearest and not name[:1].isupper():
        return text  # a variable of the code's own, misused: the message says it all
    line = _line_with(code, r"\b" + re.escape(name) + r"\b")
    concepts = [c._concept_name for c in model.concepts]
    advice = f"{name} is not a name this code can use"
    if line:
        advice += f" (in `{line}`)"
    if nearest:
        advice += f"; the nearest name that exists is {nearest[0]}"
    advice += f". The schema's concepts are {', '.join(concepts) or 'none'}."
    target = _text_member_of(model, line)
    if target is not None and name[:1].isupper():
        concept, member = target
        advice += (
            f" If {name} is a value (a name, a kind, a place), write it as a quoted string "
            f'compared with a text property, e.g. where({concept}.{member} == "{name}").'
        )
    return text[: match.end()] + ". " + advice + text[match.end() :]


def _advise_on_unrelated_variables(text: str, model: Any, code: str) -> str:
    """Restate the link a "nothing relates them" refusal suggests over the code's own
    variables: `where(e.department(d))` where the refusal wrote the concepts' names."""
    match = _SUGGESTED_LINK_RE.search(text)
    if match is None:
        return text
    source, member, target = match.groups()
    variables = ref_variables(code, {c._concept_name for c in model.concepts})

    def sole(concept: str) -> str | None:
        names = [n for n, c in variables.items() if c == concept]
        if not names:
            return concept  # used directly, under its own name
        return names[0] if len(names) == 1 else None

    if source == target:
        return text  # two variables of one concept: which is which is the question's
    left, right = sole(source), sole(target)
    if left is None or right is None or (left, right) == (source, target):
        return text
    end = match.end() + text[match.end() :].startswith(".")
    return (
        text[:end]
        + f" In this code: where({left}.{member}({right}), ...), with the question's other "
        "conditions beside it in the same where(...)." + text[end:]
    )


def _advise_on_type_members(text: str, code: str) -> str:
    """A primitive type (Date, Float, ...) has no conversions; say how values are written."""
    match = _TYPE_MEMBER_RE.search(text)
    if match is None:
        return text
    attribute = match.group(1)
    found = re.search(
        r"\b(" + "|".join(_PRIMITIVE_TYPES) + r")\." + re.escape(attribute) + r"\b", code
    )
    name = found.group(1) if found else "a type"
    advice = (
        f"{name}.{attribute} does not exist: {', '.join(_PRIMITIVE_TYPES)} are types, used "
        'only to name a computed value (e.g. Float.ref("score")). Write a value as it is: '
        'a number 100, a text "Example", a date date(2020, 3, 1) (no import needed).'
    )
    return text[: match.end()] + ". " + advice + text[match.end() :]


def _advise_on_value_members(text: str, model: Any) -> str:
    """A property's value has no members of its own; say how it is compared."""
    match = _VALUE_MEMBER_RE.search(text)
    if match is None:
        return text
    member, attribute = match.groups()
    owner, kind = "X", "a value"
    for concept in model.concepts:
        found = dict(concept_members(concept)).get(member)
        if found is not None and not found.is_concept_to_concept:
            owner, kind = concept._concept_name, f"a {found.target} value"
            break
    value = f"{owner}.{member}"
    advice = (
        f"{value} is {kind}, not a concept, and has no member {attribute!r}: compare it "
        f'directly (e.g. {value} > 100, {value} >= date(2020, 3, 1), {value} == "Example")'
    )
    if attribute in build_restricted_namespace(model):
        advice += f", or pass it to the function {attribute}: {attribute}({value})"
    return text[: match.end()] + ". " + advice + "." + text[match.end() :]


def translate_error(exc: BaseException, model: Any = None, code: str = "") -> str:
    """The text of a failed attempt's exception, as the generator sees it next.

    With the attempt's `code`, an undefined name is quoted in the line that used it."""
    if isinstance(exc, SandboxExecutionError):
        text = str(exc)
    else:
        text = f"{type(exc).__name__}: {exc}"
    text = _unwrap_double_encoded_json(text)
    text = _elide_drev_query_sentinel(text)
    if model is not None:
        text = _deobfuscate_aliases(text, model)
        text = _advise_on_undeclared_members(text, model)
        text = _advise_on_unknown_names(text, model, code)
        text = _advise_on_value_members(text, model)
        text = _advise_on_unrelated_variables(text, model, code)
    text = _advise_on_type_members(text, code)
    for pattern, advice in _KNOWN_PATTERNS:
        if pattern.search(text):
            return text + _NOTE_SEPARATOR + advice
    return text
