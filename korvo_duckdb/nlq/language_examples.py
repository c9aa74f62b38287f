"""Short complete programs over a model's own schema, for a prompt that has no corpus.

Without examples a language model has only the schema and the rules, and writes
whatever query language it knows best (SQL, mostly). These programs show the
Korvo forms a question needs (a filter, a count of all and of what a filter
keeps, a top list, a count and an average per group over a link, a condition on
the linked concept, a negation, a graph call), each written with the model's own
concepts and members, so that nothing foreign is there to be copied. Each is a
question and its code, like a corpus entry; they are chosen from the schema
alone, without reading data.

>>> [e["question"] for e in schema_examples(model)][:2]  # doctest: +SKIP
['Which Employee have age above 30?', 'How many Employee are there for each Department?']
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.nlq.schema import concept_members

__all__ = ["schema_examples"]

_NUMERIC = ("Integer", "Float")
_MAX_EXAMPLES = 9


def _members_of_type(concept: Any, types: tuple[str, ...]) -> list[str]:
    return [
        name
        for name, member in concept_members(concept)
        if not member.is_concept_to_concept and str(member.target) in types
    ]


def _label(concept: Any) -> str | None:
    """The member that names an entity in an answer: a text member, else an identity key."""
    texts = _members_of_type(concept, ("String",))
    keys = [str(k) for k in (concept.identify_by or {})]
    preferred = [t for t in texts if t not in keys] or texts or keys
    return preferred[0] if preferred else None


def _links(concepts: list) -> list[tuple[Any, str, Any]]:
    """(source, member, target) of every link between two different concepts."""
    by_name = {c._concept_name: c for c in concepts}
    found = []
    for source in concepts:
        for name, member in concept_members(source):
            target = by_name.get(str(member.target))
            if member.is_concept_to_concept and target is not None and target is not source:
                found.append((source, name, target))
    return found


def _filter_and_top(concepts: list) -> list[dict]:
    for concept in concepts:
        numbers = _members_of_type(concept, _NUMERIC)
        label = _label(concept)
        if not numbers or label is None:
            continue
        name, value = concept._concept_name, numbers[-1]
        return [
            {
                "question": f"Which {name} have {value} above 30?",
                "code": f"result = where({name}.{value} > 30).select({name}.{label}, "
                f"{name}.{value}).to_dict()",
            },
            {
                "question": f"How many {name} are there?",
                "code": f'result = select(count({name}).alias("count")).to_dict()',
            },
            {
                "question": f"How many {name} have {value} above 30?",
                "code": f"result = where({name}.{value} > 30).select(count({name})"
                '.alias("count")).to_dict()',
            },
            {
                "question": f"Which three {name} have the largest {value}?",
                "code": f"result = where(top(3, desc({name}.{value}))).select({name}.{label}, "
                f"{name}.{value}).to_dict()",
            },
        ]
    return []


def _over_a_link(concepts: list) -> list[dict]:
    examples: list[dict] = []
    for source, member, target in _links(concepts):
        s_name, t_name = source._concept_name, target._concept_name
        t_label = _label(target)
        if t_label is None:
            continue
        s_var, t_var = s_name[:1].lower() + "1", t_name[:1].lower() + "2"
        refs = f"{s_var}, {t_var} = {s_name}.ref(), {t_name}.ref()\n"
        examples.append(
            {
                "question": f"How many {s_name} are there for each {t_name}?",
                "code": refs
                + f"result = where({s_var}.{member}({t_var})).select({t_var}.{t_label}, "
                f'count({s_var}).per({t_var}).alias("count")).to_dict()',
            }
        )
        numbers = _members_of_type(source, _NUMERIC)
        if numbers:
            value = numbers[-1]
            examples.append(
                {
                    "question": f"What is the average {value} of the {s_name} of each {t_name}?",
                    "code": refs + f"result = where({s_var}.{member}({t_var})).select("
                    f"{t_var}.{t_label}, avg({s_var}.{value}).per({t_var}).alias("
                    f'"average_{value}")).to_dict()',
                }
            )
        s_label = _label(source)
        if s_label is not None and t_label in _members_of_type(target, ("String",)):
            # A made-up value: the examples show the form, and are read without data.
            examples.append(
                {
                    "question": f"Which {s_name} belong to the {t_name} whose {t_label} is "
                    f"'Example'?",
                    "code": refs + f"result = where({s_var}.{member}({t_var}), "
                    f'{t_var}.{t_label} == "Example").select({s_var}.{s_label}).to_dict()',
                }
            )
        examples.append(
            {
                "question": f"Which {t_name} have no {s_name}?",
                "code": f"{t_var} = {t_name}.ref()\nresult = where(not_({s_name}.{member}("
                f"{t_var}))).select({t_var}.{t_label}).to_dict()",
            }
        )
        return examples
    return examples


def _graph_call(graphs: dict | None) -> list[dict]:
    for name, graph in (graphs or {}).items():
        label = _label(graph._node_concept)
        if label is None:
            continue
        return [
            {
                "question": f"Which three nodes of {name} rank highest by PageRank?",
                "code": f'n, score = {name}.Node.ref(), Float.ref("score")\n'
                f"result = where({name}.pagerank()(n, score), top(3, desc(score)))"
                f".select(n.{label}, score).to_dict()",
            }
        ]
    return []


def schema_examples(model: Any, graphs: dict | None = None) -> list[dict]:
    """At most nine question/code pairs written over `model`'s concepts (and `graphs`)."""
    concepts = list(model.concepts)
    examples = _filter_and_top(concepts) + _over_a_link(concepts) + _graph_call(graphs)
    return examples[:_MAX_EXAMPLES]
