"""Short complete programs over a model's own schema, for a prompt that has no corpus.

Without examples a language model has only the schema and the rules, and writes
whatever query language it knows best (SQL, mostly). These programs show the
Korvo forms questions need, each written with the model's own concepts and
members, so that nothing foreign is there to be copied. They are read from the
schema alone, without data; their values ("Example", 100) are made up.

Many kinds of program are written over every concept and link that suits them
(a filter, a lookup by a text value, a count, an aggregate, a single top or
bottom row, a top list, a date filter, counts and aggregates per group, a
threshold on a group's count, a condition on a linked concept, both directions
of a link, a negation, a graph call). For a question, the kinds whose form the
question's words call for, written over the concepts and members it names, are
shown: a small model copies the shape of what it is shown, so the shapes it
sees should be the question's own. Each is a question and its code, like a
corpus entry.

>>> [e["question"] for e in schema_examples(model, question="How many orders?")][-1]  # doctest: +SKIP
'How many Order are there?'
"""

from __future__ import annotations

import re
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

from korvo_duckdb.nlq.schema import concept_members

__all__ = ["schema_examples"]

_NUMERIC = ("Integer", "Float")
_MAX_EXAMPLES = 8

# Cue words: what a question's wording asks for, whatever its subject. Each maps a
# word of the question to the forms that answer it.
_CUE_WORDS: dict[str, tuple[str, ...]] = {
    **dict.fromkeys(("many", "number", "count", "counts"), ("count",)),
    **dict.fromkeys(("average", "mean"), ("avg", "value")),
    **dict.fromkeys(("total", "sum", "overall", "combined"), ("sum", "value")),
    **dict.fromkeys(("each", "every", "per"), ("group",)),
    **dict.fromkeys(
        ("no", "not", "none", "without", "never", "nobody", "nothing", "lack", "lacks"),
        ("negation",),
    ),
    **dict.fromkeys(
        ("more", "greater", "above", "over", "exceed", "exceeds", "higher", "larger", "bigger"),
        ("compare", "high"),
    ),
    **dict.fromkeys(
        ("less", "fewer", "below", "under", "lower", "smaller", "cheaper"), ("compare", "low")
    ),
    **dict.fromkeys(("least",), ("low",)),
    **dict.fromkeys(("before", "after", "since", "until", "later", "earlier"), ("date",)),
    **dict.fromkeys(
        (
            "year",
            "years",
            "date",
            "day",
            "month",
            "january",
            "february",
            "march",
            "april",
            "june",
            "july",
            "august",
            "september",
            "october",
            "november",
            "december",
        ),
        ("date",),
    ),  # fmt: skip
    **dict.fromkeys(("several", "few"), ("several",)),
}
_NUMBER_WORDS = {
    word: value
    for value, word in enumerate(
        ("zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
         "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
         "eighteen", "nineteen", "twenty")
    )
}  # fmt: skip
# Comparatives that point down ("younger than"); every other "-er than" points up.
_LOW_COMPARATIVES = frozenset(
    ("less", "fewer", "lower", "smaller", "cheaper", "shorter", "earlier", "younger", "newer",
     "poorer", "slower", "closer", "nearer", "worse")
)  # fmt: skip
# Superlatives that point down; every other "-est" word, and "most", points up.
_LOW_SUPERLATIVES = frozenset(
    ("smallest", "lowest", "least", "fewest", "minimum", "cheapest", "shortest", "earliest",
     "youngest", "newest", "poorest", "slowest", "nearest", "closest", "worst")
)  # fmt: skip
_HIGH_SUPERLATIVES = frozenset(("most", "maximum", "max", "top", "best"))
_STOP_WORDS = frozenset(
    ("a", "an", "the", "of", "in", "on", "at", "to", "for", "by", "and", "or", "is", "are",
     "was", "were", "be", "do", "does", "did", "have", "has", "had", "what", "which", "who",
     "whom", "whose", "how", "there", "their", "its", "it", "that", "this", "with", "all",
     "any", "than", "list", "show", "give", "me", "find", "name", "names", "example")
)  # fmt: skip
_WORD_RE = re.compile(r"[A-Za-z]+|\d[\d,.]*\d|\d")
_CAMEL_RE = re.compile(r"(?<=[a-z])(?=[A-Z])")


@dataclass(frozen=True)
class _Program:
    kind: str
    question: str
    code: str
    cues: frozenset[str]
    words: frozenset[str]


def _stem(word: str) -> str:
    """A word's rough stem, so that "employees" meets "Employee" and "manager" "manages"."""
    if len(word) > 4 and word.endswith("ies"):
        return word[:-3] + "y"
    if len(word) > 3 and word.endswith("s") and not word.endswith("ss"):
        word = word[:-1]
    for suffix in ("ing", "ed", "er"):
        if len(word) > len(suffix) + 3 and word.endswith(suffix):
            word = word[: -len(suffix)]
            break
    return word[:-1] if len(word) > 3 and word.endswith("e") else word


def _reading_words(member: Any) -> str:
    """The plain words of a member's reading ("works on", "earns"), without its placeholders."""
    fstring = getattr(member, "fstring", None)
    if not isinstance(fstring, str):
        return ""
    return re.sub(r"\{(?:Concept|Primitive):", "{", fstring)


def _name_stems(*names: str) -> frozenset[str]:
    """The stems of identifiers and readings: `works_on` and "WorkOrder" split into words."""
    stems = set()
    for name in names:
        for word in _WORD_RE.findall(_CAMEL_RE.sub(" ", name.replace("_", " "))):
            word = word.lower()
            if word not in _STOP_WORDS and not word.isdigit():
                stems.add(_stem(word))
    return frozenset(stems)


def question_cues(
    question: str, concept_names: frozenset[str] = frozenset()
) -> tuple[frozenset[str], frozenset[str]]:
    """The forms a question's wording asks for, and the stems of its other words.

    `concept_names` (stems) tell a count of things ("more than five orders") from a
    comparison of values ("more than 500").
    """
    tokens = _WORD_RE.findall(question)
    lowered = [t.lower() for t in tokens]
    cues: set[str] = set()
    for index, (token, word) in enumerate(zip(tokens, lowered, strict=True)):
        following = lowered[index + 1] if index + 1 < len(lowered) else ""
        cues.update(_CUE_WORDS.get(word, ()))
        if word in _LOW_SUPERLATIVES:
            cues.update(("extreme", "low"))
        elif word in _HIGH_SUPERLATIVES or (len(word) > 5 and word.endswith("est")):
            cues.update(("extreme", "high"))
        if following == "than":
            cues.update(("compare", "low" if word in _LOW_COMPARATIVES else "high"))
        number = _NUMBER_WORDS.get(word)
        if number is None and word[:1].isdigit():
            digits = word.replace(",", "")
            number = int(digits) if digits.isdigit() else None
            if number is not None and len(digits) == 4 and digits[:2] in ("19", "20"):
                cues.add("date")
                number = None
        if number is not None:
            if 2 <= number <= 20 and "compare" not in cues:
                cues.add("several")  # "the three largest"
            if _stem(following) in concept_names:
                cues.add("count")  # "more than five orders"
        if index > 0 and token[:1].isupper() and word not in _STOP_WORDS:
            cues.add("named")  # a proper name: a value to look up
    if "'" in question or '"' in question:
        cues.add("named")
    if lowered[:1] in (["what"], ["how"]) and "count" not in cues and "value" not in cues:
        cues.add("value")
    if lowered[:1] in (["who"], ["which"], ["list"], ["show"], ["name"]):
        cues.add("entities")
    words = _name_stems(*(t for t in tokens if t.lower() not in _CUE_WORDS))
    return frozenset(cues), words


def _members_of_type(concept: Any, types: tuple[str, ...]) -> list[str]:
    return [
        name
        for name, member in concept_members(concept)
        if not member.is_concept_to_concept and str(member.target) in types
    ]


def _not_keys(concept: Any, types: tuple[str, ...]) -> list[str]:
    keys = {str(k) for k in (concept.identify_by or {})}
    return [m for m in _members_of_type(concept, types) if m not in keys]


def _value_texts(concept: Any) -> list[str]:
    """Text members that are not identity keys, the label last: the ones a question
    names values of ("status", "city"), then the entity's own name."""
    texts = _not_keys(concept, ("String",))
    label = _label(concept)
    return sorted(texts, key=lambda text: text == label)


def _text_label(concept: Any) -> str | None:
    label = _label(concept)
    return label if label in _members_of_type(concept, ("String",)) else None


def _label(concept: Any) -> str | None:
    """The member that names an entity in an answer: a text member, else an identity key."""
    texts = _members_of_type(concept, ("String",))
    keys = [str(k) for k in (concept.identify_by or {})]
    named = [t for t in texts if t.lower() == "name"]
    preferred = named or [t for t in texts if t not in keys] or texts or keys
    return preferred[0] if preferred else None


def _verb(member: Any, member_name: str) -> str:
    """What a link's reading says between its two concepts ("works on"), else its name."""
    fstring = getattr(member, "fstring", None)
    if isinstance(fstring, str):
        parts = [p.strip() for p in re.split(r"\{[^{}]*\}", fstring)]
        if len(parts) >= 3 and parts[1]:
            return parts[1]
    return member_name.replace("_", " ")


def _variable(name: str, taken: str = "") -> str:
    first = name[:1].lower() or "x"
    return first + "2" if first == taken else first


def _one_concept(concept: Any) -> Iterator[_Program]:
    name, label = concept._concept_name, _label(concept)
    if label is None:
        return
    readings = dict(concept_members(concept))
    pick = f"{name}.{label}"

    def program(kind: str, question: str, code: str, cues: tuple[str, ...], *members: str):
        return _Program(
            kind, question, f"result = {code}.to_dict()", frozenset(cues),
            _name_stems(name, *members, *(_reading_words(readings[m]) for m in members)),
        )  # fmt: skip

    yield program("count_all", f"How many {name} are there?",
                  f'select(count({name}).alias("count"))', ("count",))  # fmt: skip
    for text in _value_texts(concept):
        value = f'{name}.{text} == "Example"'
        yield program("filter_text", f"Which {name} have {text} 'Example'?",
                      f"where({value}).select({pick})", ("entities", "named"), text)  # fmt: skip
        yield program("count_text", f"How many {name} have {text} 'Example'?",
                      f'where({value}).select(count({name}).alias("count"))',
                      ("count", "named"), text)  # fmt: skip
    for number in _not_keys(concept, _NUMERIC):
        shown = f"{pick}, {name}.{number}" if number != label else pick
        for word, op, cue in (("above", ">", "high"), ("below", "<", "low")):
            yield program(f"filter_{word}", f"Which {name} have {number} {word} 100?",
                          f"where({name}.{number} {op} 100).select({shown})",
                          ("entities", "compare", cue), number)  # fmt: skip
        yield program("count_above", f"How many {name} have {number} above 100?",
                      f'where({name}.{number} > 100).select(count({name}).alias("count"))',
                      ("count", "compare", "high"), number)  # fmt: skip
        yield program("top_one", f"Which {name} has the largest {number}?",
                      f"where(top(1, desc({name}.{number}))).select({shown})",
                      ("entities", "extreme", "high"), number)  # fmt: skip
        yield program("bottom_one", f"Which {name} has the smallest {number}?",
                      f"where(bottom(1, {name}.{number})).select({shown})",
                      ("entities", "extreme", "low"), number)  # fmt: skip
        yield program("top_three", f"Which three {name} have the largest {number}?",
                      f"where(top(3, desc({name}.{number}))).select({shown})",
                      ("entities", "extreme", "high", "several"), number)  # fmt: skip
        yield program("bottom_three", f"Which three {name} have the smallest {number}?",
                      f"where(bottom(3, {name}.{number})).select({shown})",
                      ("entities", "extreme", "low", "several"), number)  # fmt: skip
        for function, words, cues in (
            ("avg", "average", ("avg", "value")),
            ("sum", "total", ("sum", "value")),
            ("max", "highest", ("extreme", "high", "value")),
            ("min", "lowest", ("extreme", "low", "value")),
        ):
            yield program(f"{function}_all", f"What is the {words} {number} of all {name}?",
                          f'select({function}({name}.{number}).alias("{words}_{number}"))',
                          cues, number)  # fmt: skip
            for text in _value_texts(concept)[:1]:
                yield program(
                    f"{function}_text",
                    f"What is the {words} {number} of the {name} whose {text} is 'Example'?",
                    f'where({name}.{text} == "Example").select({function}({name}.{number})'
                    f'.alias("{words}_{number}"))',
                    (*cues, "named"), number, text,
                )  # fmt: skip
    for day in _members_of_type(concept, ("Date", "DateTime")):
        yield program("date_filter", f"Which {name} have {day} on or after 1 March 2020?",
                      f"where({name}.{day} >= date(2020, 3, 1)).select({pick}, {name}.{day})",
                      ("entities", "date", "compare"), day)  # fmt: skip


def _links(concepts: list) -> list[tuple[Any, str, Any, Any]]:
    """(source, member name, member, target) of every concept-valued member."""
    by_name = {c._concept_name: c for c in concepts}
    found = []
    for source in concepts:
        for name, member in concept_members(source):
            target = by_name.get(str(member.target))
            if member.is_concept_to_concept and target is not None:
                found.append((source, name, member, target))
    return found


def _one_link(source: Any, member_name: str, member: Any, target: Any) -> Iterator[_Program]:
    s_name, t_name = source._concept_name, target._concept_name
    s_label, t_label = _label(source), _label(target)
    if s_label is None or t_label is None:
        return
    verb = _verb(member, member_name)
    s, t = _variable(s_name), _variable(t_name, _variable(s_name))
    refs = f"{s}, {t} = {s_name}.ref(), {t_name}.ref()\n"
    link = f"{s}.{member_name}({t})"
    stems = (s_name, t_name, member_name, _reading_words(member))

    def program(kind: str, question: str, code: str, cues: tuple[str, ...], *members: str):
        return _Program(
            kind, question, f"{refs}result = {code}.to_dict()", frozenset(cues),
            _name_stems(*stems, *members),
        )  # fmt: skip

    # Both directions, from an entity named by a value.
    if _text_label(source):
        named = f'where({link}, {s}.{s_label} == "Example")'
        yield program("link_forward", f"Which {t_name} does the {s_name} whose {s_label} is "
                      f"'Example' {verb}?", f"{named}.select({t}.{t_label})",
                      ("entities", "named"))  # fmt: skip
        yield program("count_forward", f"How many {t_name} does the {s_name} whose {s_label} "
                      f"is 'Example' {verb}?", f'{named}.select(count({t}).alias("count"))',
                      ("count", "named"))  # fmt: skip
    if _text_label(target):
        named = f'where({link}, {t}.{t_label} == "Example")'
        yield program("link_backward", f"Which {s_name} {verb} the {t_name} whose {t_label} "
                      f"is 'Example'?", f"{named}.select({s}.{s_label})",
                      ("entities", "named"))  # fmt: skip
        yield program("count_backward", f"How many {s_name} {verb} the {t_name} whose "
                      f"{t_label} is 'Example'?", f'{named}.select(count({s}).alias("count"))',
                      ("count", "named"))  # fmt: skip
    for text in _value_texts(target):
        if text != t_label:  # the label's own lookup is above
            yield program("link_condition", f"Which {s_name} {verb} a {t_name} whose {text} "
                          f"is 'Example'?", f'where({link}, {t}.{text} == "Example")'
                          f".select({s}.{s_label})", ("entities", "named"), text)  # fmt: skip
    if source is target:
        return  # a self-link's groups and negations read like the ones above
    yield program("count_per_group", f"How many {s_name} {verb} each {t_name}?",
                  f'where({link}).select({t}.{t_label}, count({s}).per({t}).alias("count"))',
                  ("count", "group"))  # fmt: skip
    yield program("count_per_source", f"How many {t_name} does each {s_name} {verb}?",
                  f'where({link}).select({s}.{s_label}, count({t}).per({s}).alias("count"))',
                  ("count", "group"))  # fmt: skip
    yield program("group_threshold", f"Which {t_name} have more than 10 {s_name}?",
                  f"where({link}, count({s}).per({t}) > 10).select({t}.{t_label})",
                  ("entities", "compare", "high", "count"))  # fmt: skip
    yield program("source_threshold", f"Which {s_name} {verb} more than 2 {t_name}?",
                  f"where({link}, count({t}).per({s}) > 2).select({s}.{s_label})",
                  ("entities", "compare", "high", "count"))  # fmt: skip
    for number in _not_keys(source, _NUMERIC):
        yield program("count_per_group_above", f"How many {s_name} with {number} above 100 "
                      f"{verb} each {t_name}?", f"where({link}, {s}.{number} > 100).select("
                      f'{t}.{t_label}, count({s}).per({t}).alias("count"))',
                      ("count", "group", "compare", "high"), number)  # fmt: skip
        for function, words, cues in (
            ("avg", "average", ("avg",)),
            ("sum", "total", ("sum",)),
            ("max", "highest", ("extreme", "high")),
        ):
            yield program(f"{function}_per_group", f"What is the {words} {number} of the "
                          f"{s_name} of each {t_name}?", f"where({link}).select({t}.{t_label}, "
                          f'{function}({s}.{number}).per({t}).alias("{words}_{number}"))',
                          (*cues, "group", "value"), number)  # fmt: skip
            yield program(f"{function}_of_linked", f"What is the {words} {number} of the "
                          f"{s_name} who {verb} the {t_name} whose {t_label} is 'Example'?",
                          f'where({link}, {t}.{t_label} == "Example").select('
                          f'{function}({s}.{number}).alias("{words}_{number}"))',
                          (*cues, "named", "value"), number)  # fmt: skip
    yield _Program("negation_target", f"Which {t_name} have no {s_name}?",
                   f"{t} = {t_name}.ref()\nresult = where(not_({s_name}.{member_name}({t})))"
                   f".select({t}.{t_label}).to_dict()", frozenset(("entities", "negation")),
                   _name_stems(*stems))  # fmt: skip
    yield _Program("negation_source", f"Which {s_name} {verb} no {t_name}?",
                   f"{s} = {s_name}.ref()\nresult = where(not_({s}.{member_name}({t_name})))"
                   f".select({s}.{s_label}).to_dict()", frozenset(("entities", "negation")),
                   _name_stems(*stems))  # fmt: skip


def _graph_calls(graphs: dict | None) -> Iterator[_Program]:
    for name, graph in (graphs or {}).items():
        label = _label(graph._node_concept)
        if label is None:
            continue
        yield _Program(
            "graph",
            f"Which three nodes of {name} rank highest by PageRank?",
            f'n, score = {name}.Node.ref(), Float.ref("score")\n'
            f"result = where({name}.pagerank()(n, score), top(3, desc(score)))"
            f".select(n.{label}, score).to_dict()",
            frozenset(("entities", "extreme", "high", "several")),
            _name_stems(name, "pagerank", "rank", "graph", "node", "central", "important"),
        )


def _all_programs(model: Any, graphs: dict | None) -> list[_Program]:
    concepts = list(model.concepts)
    programs = [p for concept in concepts for p in _one_concept(concept)]
    for source, member_name, member, target in _links(concepts):
        programs += _one_link(source, member_name, member, target)
    return programs + list(_graph_calls(graphs))


# Without a question: one of each of the commonest forms, in this order.
_DEFAULT_KINDS = (
    "filter_above", "count_all", "count_above", "top_three", "count_per_group",
    "avg_per_group", "link_backward", "negation_target", "graph",
)  # fmt: skip


def _score(program: _Program, cues: frozenset[str], words: frozenset[str]) -> int:
    return 3 * len(program.cues & cues) - len(program.cues - cues) + len(program.words & words)


def schema_examples(
    model: Any, graphs: dict | None = None, question: str | None = None
) -> list[dict]:
    """At most eight question/code pairs written over `model`'s concepts (and `graphs`).

    With `question`, the kinds of program nearest it, over the members it names, the
    nearest last (next to the question in a prompt); without, the commonest forms.
    """
    programs = _all_programs(model, graphs)
    if not question:
        firsts: dict[str, _Program] = {}
        for program in programs:
            firsts.setdefault(program.kind, program)
        chosen = [firsts[kind] for kind in _DEFAULT_KINDS if kind in firsts]
        return [{"question": p.question, "code": p.code} for p in chosen]
    cues, words = question_cues(question, _name_stems(*model._concepts))
    best: dict[str, tuple[int, int, _Program]] = {}
    for order, program in enumerate(programs):
        key = (_score(program, cues, words), -order)
        if program.kind not in best or key > best[program.kind][:2]:
            best[program.kind] = (*key, program)
    ranked = sorted(best.values(), key=lambda entry: entry[:2], reverse=True)[:_MAX_EXAMPLES]
    return [{"question": p.question, "code": p.code} for _, _, p in reversed(ranked)]
