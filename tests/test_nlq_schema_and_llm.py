"""The schema text prompts carry, the Anthropic adapter, and the package's surface."""

from __future__ import annotations

import subprocess
import sys
import types

import pytest

import korvo_duckdb
from korvo_duckdb import Integer, String
from korvo_duckdb.nlq import llm
from korvo_duckdb.nlq.llm import AnthropicGenerationError, anthropic_generate_fn
from korvo_duckdb.nlq.schema import _GRAPH_ALGORITHM_METHODS, serialize_model_schema
from korvo_duckdb.reasoners.graph import Graph


def test_the_schema_lists_concepts_members_and_graphs(model):
    person = model.Concept("Person", identify_by={"name": String})
    company = model.Concept("Company")
    person.age = model.Property(f"{person} has {Integer:age}")
    person.employer = model.Relationship(f"{person} works at {company:employer}")
    follows = model.Concept("Follows")
    follows.follower = model.Relationship(f"{follows} has {person:follower}")
    follows.followee = model.Relationship(f"{follows} has {person:followee}")
    social = Graph(model, directed=True, weighted=False, node_concept=person, edge_concept=follows)
    text = serialize_model_schema(model, graphs={"social": social})
    algorithms = ", ".join(_GRAPH_ALGORITHM_METHODS)
    assert text == (
        "Concept Person  (identity: name)\n"
        "    Person.name -> String\n"
        "    Person.age -> Integer\n"
        '    Person.employer -> Company   (relationship: "Person works at Company (employer)")\n'
        "    (reverse) Follows.follower: for p = Person.ref(), where(Follows.follower(p)) gives "
        "the Follows of each p\n"
        "    (reverse) Follows.followee: for p = Person.ref(), where(Follows.followee(p)) gives "
        "the Follows of each p\n"
        "\n"
        "Concept Company\n"
        "    (no properties declared)\n"
        "    (reverse) Person.employer: for c = Company.ref(), where(Person.employer(c)) gives "
        "the Person of each c\n"
        "\n"
        "Concept Follows\n"
        '    Follows.follower -> Person   (relationship: "Follows has Person (follower)")\n'
        '    Follows.followee -> Person   (relationship: "Follows has Person (followee)")\n'
        "\n"
        "Graph social  (directed, unweighted; nodes: Person, edges: Follows)\n"
        "    social.Node.ref(...) / social.Edge.ref(...) -- reference the concepts above\n"
        "    Call an algorithm like a relationship inside where(...), e.g. "
        f"social.pagerank()(node_ref, score_ref). Available: {algorithms}\n"
    )
    assert len(_GRAPH_ALGORITHM_METHODS) == 35 and "leiden" not in _GRAPH_ALGORITHM_METHODS
    assert all(callable(getattr(social, name)) for name in _GRAPH_ALGORITHM_METHODS)


def test_a_model_without_concepts_says_so(model):
    assert serialize_model_schema(model) == "(this model declares no concepts)\n"
    assert serialize_model_schema(model, graphs={}) == "(this model declares no concepts)\n"


class _Block(types.SimpleNamespace):
    pass


def _stand_in_client(monkeypatch, response):
    """An `anthropic` module of our own that records requests and returns `response`."""
    sent = {}

    class Messages:
        def create(self, **request):
            sent["request"] = request
            return response

    class Anthropic:
        def __init__(self, **options):
            sent["options"] = options
            self.messages = Messages()

    monkeypatch.setitem(sys.modules, "anthropic", types.SimpleNamespace(Anthropic=Anthropic))
    return sent


def test_the_adapter_sends_one_user_message_and_joins_text_blocks(monkeypatch):
    response = types.SimpleNamespace(
        content=[
            _Block(type="thinking", thinking="hm"),
            _Block(type="text", text="a"),
            _Block(text="not typed"),
            _Block(type="text", text="b"),
        ],
        stop_reason="end_turn",
    )
    sent = _stand_in_client(monkeypatch, response)
    generate = anthropic_generate_fn(api_key="")
    assert generate("PROMPT") == "ab"
    assert sent["options"] == {}
    assert sent["request"] == {
        "model": "claude-sonnet-5",
        "max_tokens": 8000,
        "messages": [{"role": "user", "content": "PROMPT"}],
    }
    anthropic_generate_fn(api_key="k")
    assert sent["options"] == {"api_key": "k"}


def test_refusals_and_cut_off_replies_raise_naming_what_happened(monkeypatch):
    cut = types.SimpleNamespace(
        content=[_Block(type="text", text="resu")], stop_reason="max_tokens"
    )
    _stand_in_client(monkeypatch, cut)
    with pytest.raises(AnthropicGenerationError) as caught:
        anthropic_generate_fn()("P")
    err = caught.value
    assert str(err).startswith("the generated query hit the 8000-token cap before it was complete")
    assert (err.stop_reason, err.stop_details, err.partial_text) == ("max_tokens", None, "resu")
    refused = types.SimpleNamespace(content=[], stop_reason="refusal")
    _stand_in_client(monkeypatch, refused)
    with pytest.raises(AnthropicGenerationError, match="declined") as caught:
        anthropic_generate_fn()("P")
    assert (caught.value.stop_details, caught.value.partial_text) == (None, "")


def test_a_missing_client_library_is_reported_when_asked_for(monkeypatch):
    monkeypatch.setitem(sys.modules, "anthropic", None)
    with pytest.raises(ImportError, match=r"requires the 'anthropic' package") as caught:
        anthropic_generate_fn()
    assert caught.value.__cause__ is not None
    assert llm.anthropic_generate_fn is anthropic_generate_fn


def test_the_package_surface_and_what_importing_loads():
    import korvo_duckdb.nlq as nlq
    from korvo_duckdb.nlq import sandbox

    assert nlq.__all__ == [
        "answer_question",
        "NLQResult",
        "NLQGenerationError",
        "build_prompt",
        "load_corpus",
        "select_few_shot_examples",
        "serialize_model_schema",
        "validate_generated_code",
        "execute_korvo_code",
        "execute_korvo_code_isolated",
        "SandboxViolation",
        "SandboxExecutionError",
    ]
    assert nlq.SandboxExecutionError is sandbox.SandboxExecutionError
    assert not hasattr(nlq, "AgentSession") and not hasattr(nlq, "anthropic_generate_fn")
    probe = (
        "import sys; sys.modules['anthropic'] = None; sys.modules['sentence_transformers'] = None\n"
        "import korvo_duckdb\n"
        "print('korvo_duckdb.nlq' in sys.modules)\n"
        "import korvo_duckdb.nlq, korvo_duckdb.nlq.agent, korvo_duckdb.nlq.llm\n"
        "ns = {}; exec('from korvo_duckdb.nlq import *', ns)\n"
        "print(len([k for k in ns if k != '__builtins__']))\n"
        "print('korvo_duckdb.reasoners.predictive' in sys.modules)\n"
    )
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert done.stdout.split() == ["False", "12", "False"]
    assert "korvo_duckdb.nlq" not in korvo_duckdb.__all__


def test_a_relationship_is_listed_once_and_a_self_link_both_ways(model):
    person = model.Concept("Person", identify_by={"id": Integer})
    team = model.Concept("Team", identify_by={"code": String})
    # Bound under another name than its role: the concept lists it under both.
    person.manages = model.Relationship(f"{person} manages {person:report}")
    person.belongs = model.Relationship(f"{person} belongs to {team:squad}")
    assert {"report", "manages", "squad", "belongs"} <= set(person.properties)
    text = serialize_model_schema(model)
    assert text.count("Person.manages ->") == 1 and "Person.report" not in text
    assert text.count("Person.belongs ->") == 1 and "Person.squad" not in text
    assert (
        '    Person.manages -> Person   (relationship: "Person manages Person (report)")\n' in text
    )
    assert (
        "    (both ways) Person.manages: for a, b = Person.ref(), Person.ref(), "
        'where(a.manages(b)) reads "Person manages Person (report)" as a, then b\n'
    ) in text
    assert (
        "    (reverse) Person.belongs: for t = Team.ref(), where(Person.belongs(t)) gives "
        "the Person of each t\n"
    ) in text
