"""The agent: skill documents, the session's look-ups, and the command protocol
on scripted transcripts, malformed directives included."""

from __future__ import annotations

import os

import pytest
from nlq_models import Scripted, declare_people, fill_people

from korvo_duckdb.nlq import agent
from korvo_duckdb.nlq.agent import (
    AgentError,
    AgentResult,
    AgentSession,
    _parse,
    answer_question_agentic,
    find_skills_dir,
)

ANSWER = "ANSWER\n```python\np = Person.ref()\nresult = select(p.name).to_dict()\n```"


@pytest.fixture
def skills(tmp_path):
    root = tmp_path / "skills"
    for name, body in {
        "alpha-guide": "alpha body",
        "guide": "guide body",
        "drev-korvo-querying": "how to query\r\nline two",
    }.items():
        (root / name).mkdir(parents=True)
        (root / name / "SKILL.md").write_text(body, newline="")
    (root / "not-a-skill").mkdir()
    return str(root)


@pytest.fixture
def session(model, skills):
    declare_people(model)
    fill_people(model)
    model.Concept("Company")
    return AgentSession(model, skills_dir=skills)


@pytest.mark.parametrize(
    ("reply", "parsed"),
    [
        ("SKILLS\nREAD guide", ("SKILLS", "", "READ guide")),
        ("  \n  SCHEMA", ("SCHEMA", "", "")),
        ("first I will SCHEMA", (None, "", "")),
        ("schema", (None, "", "")),
        ("SCHEMAS please", (None, "", "")),
        ("READ: guide", ("READ", ": guide", "")),
        ("SAMPLE Person 5\t", ("SAMPLE", "Person 5", "")),
        ("TRY\n```python\nresult = 1\n```\nthis should work", ("TRY", "", "result = 1")),
        ("ANSWER result = x", ("ANSWER", "result = x", "")),
        ("TRY ```python\nresult = 1\n```", ("TRY", "```python", "result = 1\n```")),
        ("Plan: DESCRIBE then TRY\nDESCRIBE Person\nTRY x", ("DESCRIBE", "Person", "TRY x")),
    ],
)
def test_the_first_directive_wins(reply, parsed):
    assert _parse(reply) == parsed


def test_the_session_answers_look_ups_with_text(session, model):
    assert session.concept_digest() == (
        "Concepts in this model (use DESCRIBE for one's properties):\nCompany, Person"
    )
    described = "Concept Person\n    Person.name\n    Person.age\n    Person.city"
    assert session.describe_concept("person") == described
    assert session.describe_concept("Persn") == described
    assert (
        session.describe_concept("Qwerty")
        == "no concept named 'Qwerty'. This model has: Company, Person"
    )
    assert session.sample_rows("person") == "no concept named 'person'"
    assert session.sample_rows("Person", 0).count("\n") == 1
    assert session.sample_rows("Person", 50).count("\n") == 3
    assert session.sample_rows("Company") == "company is empty"
    model.con.execute("INSERT INTO person VALUES ('N', NULL, ?)", ["x" * 40])
    sampled = session.sample_rows("Person", 10).splitlines()
    assert sampled[0] == "name | age | city"
    assert "N | NULL | " + "x" * 28 in sampled
    model.con.execute("DROP TABLE company")
    assert session.sample_rows("Company").startswith("could not read company: ")
    assert session.schema_text.startswith("Concept Person")
    session.refresh()
    assert session._schema_text is None


def test_skills_resolve_by_listed_folder_names_only(session, skills, monkeypatch):
    assert session.list_skills() == ["alpha-guide", "drev-korvo-querying", "guide"]
    assert session.read_skill("guide") == "alpha body"
    assert session.read_skill("korvo-querying") == "how to query\nline two"
    assert "drev-korvo-querying" in session._skills
    assert session.read_skill("../../etc/passwd") == (
        "no such skill '../../etc/passwd'. Available: alpha-guide, drev-korvo-querying, guide"
    )
    assert AgentSession(session.model, skills_dir="").read_skill("x") == (
        "(no skills directory available on this installation)"
    )
    monkeypatch.setenv("DREV_SKILLS_DIR", skills)
    assert find_skills_dir() == skills
    monkeypatch.setenv("DREV_SKILLS_DIR", skills + "-missing")
    assert find_skills_dir(os.path.join(skills, "guide", "SKILL.md")) == skills


def test_the_package_ships_its_querying_skill(monkeypatch):
    monkeypatch.delenv("DREV_SKILLS_DIR", raising=False)
    found = find_skills_dir()
    assert found == os.path.join(os.path.dirname(agent.__file__), "skills")
    assert os.path.isfile(os.path.join(found, "drev-korvo-querying", "SKILL.md"))


def test_a_dialogue_looks_up_tries_and_answers(session):
    llm = Scripted(
        "I will look first.",
        "DESCRIBE Person",
        "DESCRIBE Person",
        "READ Person",
        "TRY\nresult = nope",
        "TRY",
        ANSWER,
    )
    answer = answer_question_agentic("Who is there?", llm, session, observation_limit=30)
    assert isinstance(answer, AgentResult)
    assert sorted(r["name"] for r in answer.result) == ["Ann", "Bob", "Cy"]
    assert answer.steps == 7 and answer.skills_read == ["drev-korvo-querying"]
    first = llm.prompts[0].split("\n\n---\n\n")
    assert first[0] == agent._PROTOCOL
    assert first[1:] == [
        "Reference available: READ drev-korvo-querying",
        session.concept_digest(),
        "Question: Who is there?",
    ]
    trace = answer.trace
    assert trace[0] == {"step": 0, "command": None, "observation": agent._NO_COMMAND}
    assert trace[1] == {
        "step": 1,
        "command": "DESCRIBE Person",
        "observation": "Concept Person\n    Person.name",
    }
    assert trace[2]["observation"] == "(repeat)"
    assert trace[3]["observation"] == "Person is a concept, not a ski"
    assert trace[4]["code"] == "result = nope"
    assert trace[4]["observation"] == "That failed: NameError: name 'nope' is not defined"
    assert trace[5] == {
        "step": 5,
        "command": "TRY",
        "observation": "TRY needs the Korvo on the lines after it. Write the command, then the "
        "code, ending in `result = <query>.to_dict()`.",
    }
    assert trace[6]["observation"] == "3 row(s)"
    last = llm.prompts[-1]
    assert "You already ran `DESCRIBE Person`. It said:" in last
    assert last.count("I will look first.\n\n" + agent._NO_COMMAND) == 1


def test_the_budget_ends_the_dialogue_with_what_was_tried_last(session):
    llm = Scripted(
        "SCHEMA",
        "SCHEMA",
        "SCHEMA",
        "TRY\nresult = 1 / 0",
        "TRY\nresult = select(Person.name).to_dict()",
    )
    with pytest.raises(AgentError) as caught:
        answer_question_agentic("Q", llm, session, max_steps=5, seed_skill=None)
    err = caught.value
    assert str(err) == "no answer after 5 steps" and err.steps == 5
    assert err.last_code == "result = select(Person.name).to_dict()"
    assert err.last_error == "ZeroDivisionError: division by zero"
    assert "Reference available" not in llm.prompts[0]
    assert llm.prompts[3].endswith(agent._ENOUGH)
    with pytest.raises(AgentError) as caught:
        answer_question_agentic("Q", Scripted(), session, max_steps=0)
    assert (str(caught.value), caught.value.last_code, caught.value.steps) == (
        "no answer after 0 steps",
        "",
        0,
    )


def test_answers_that_escape_are_observations_not_results(session):
    llm = Scripted("ANSWER\nresult = Person.con", "SAMPLE Person ten", "SAMPLE", ANSWER)
    answer = answer_question_agentic("Q", llm, session)
    assert answer.trace[0]["observation"].startswith(
        "That failed: SandboxViolation: attribute access '.con' is not allowed"
    )
    assert answer.trace[1]["command"] == "SAMPLE Person ten"
    assert answer.trace[1]["observation"].count("\n") == 3
    assert answer.trace[2]["observation"] == "no concept named ''"
    assert answer.steps == 4
