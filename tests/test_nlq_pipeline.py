"""One question end to end: prompts, code extraction, retries and error translation.

Every generator here is a scripted stand-in for the LLM: it records the prompts
it is given and replies with fixed text.
"""

from __future__ import annotations

import importlib.util
import json
from pathlib import Path

import duckdb
import pytest
from nlq_models import Scripted, declare_people, fill_people, make_people_db, rebuild_people

from korvo_duckdb.nlq import pipeline
from korvo_duckdb.nlq.error_translation import translate_error
from korvo_duckdb.nlq.pipeline import (
    NLQGenerationError,
    NLQResult,
    answer_question,
    build_prompt,
    build_retry_prompt,
    extract_code,
)
from korvo_duckdb.nlq.program_errors import cut_values
from korvo_duckdb.nlq.sandbox import SandboxExecutionError, SandboxViolation
from korvo_duckdb.nlq.unmatched_values import unmatched_value_note

GOOD = "p = Person.ref()\nresult = where(p.age > 26).select(p.name).to_dict()"


@pytest.fixture
def people(model):
    declare_people(model)
    fill_people(model)
    return model


def _names(rows):
    return sorted(row["name"] for row in rows)


# --- Prompts and extraction ----------------------------------------------------


def test_a_prompt_without_examples_or_history_is_instructions_schema_and_question():
    prompt = build_prompt("How many?", "SCHEMA TEXT", [])
    assert prompt == (
        pipeline._SYSTEM_INSTRUCTIONS
        + "\n# Schema\nSCHEMA TEXT\n# Your question\n\nHow many?\n\n# Your code\n"
    )


def test_examples_come_before_prior_turns_and_the_question_last():
    examples = [{"question": "Q1", "code": "c1", "suite": "s"}]
    history = [{"question": "H1", "code": "h1", "rows": [1]}]
    prompt = build_prompt("Now?", "S", examples, history=history)
    at = [prompt.index(part) for part in ("# Example question", "# Prior turns", "# Your question")]
    assert at == sorted(at)
    assert "\nQuestion: Q1\n```python\nc1\n```\n" in prompt
    assert "\nQuestion: H1\n```python\nh1\n```\n" in prompt
    only_history = build_prompt("Now?", "S", [], history=history)
    assert "# Example question" not in only_history
    assert only_history.index("S\n# Prior turns") > 0
    with pytest.raises(KeyError):
        build_prompt("Q", "S", [{"question": "no code"}])


def test_a_retry_prompt_is_the_first_prompt_and_one_failed_attempt():
    retry = build_retry_prompt("FIRST", "bad()", "NameError: bad")
    assert retry == (
        "FIRST\n# Your previous attempt\n```python\nbad()\n```\n\n# That attempt failed\n"
        "NameError: bad\n\nWrite a corrected version. Output only the corrected code.\n"
    )


@pytest.mark.parametrize(
    ("reply", "code"),
    [
        ("```python\nresult = 1\n```", "result = 1"),
        ("```\nresult = 1\n```", "result = 1"),
        ("Here:\n```python\na = 1\n```\nthen\n```python\nb = 2\n```", "a = 1"),
        ("```py\nresult = 1\n```", "```py\nresult = 1\n```"),
        ("```Python\nresult = 1\n```", "```Python\nresult = 1\n```"),
        # an opening fence never closed: the code after it
        ("```python\nresult = 1", "result = 1"),
        ("Here it is:\n```\na = 1\nresult = a", "a = 1\nresult = a"),
        ("```python\n```", ""),
        ("   \n  ", ""),
        ("  result = 2  \n", "result = 2"),
    ],
)
def test_code_comes_out_of_the_first_fence_or_the_whole_reply(reply, code):
    assert extract_code(reply) == code


# --- The retry loop -------------------------------------------------------------


def test_a_first_attempt_that_runs_is_the_answer(people):
    llm = Scripted(f"```python\n{GOOD}\n```")
    answer = answer_question(people, "Who is over 26?", llm)
    assert isinstance(answer, NLQResult)
    assert (answer.attempts, answer.code, answer.examples_used) == (1, GOOD, [])
    assert _names(answer.result) == ["Ann", "Bob"]
    assert len(llm.prompts) == 1 and "Concept Person  (identity: name)" in llm.prompts[0]


def test_a_failing_generator_and_a_rejected_attempt_are_retried(people):
    llm = Scripted(RuntimeError("service unavailable"), "import os", GOOD)
    answer = answer_question(people, "Who?", llm, max_retries=2)
    assert answer.attempts == 3
    first, second, third = llm.prompts
    assert second == build_retry_prompt(first, "", "RuntimeError: service unavailable")
    assert third == build_retry_prompt(
        first,
        "import os",
        "Rejected by the safety validator (this code will never be allowed to run): "
        "Import is not allowed at line 1",
    )


def test_exhausted_attempts_raise_with_the_last_code_and_error(people):
    llm = Scripted("result = nope")
    with pytest.raises(NLQGenerationError) as caught:
        answer_question(people, "Who?", llm, max_retries=0)
    err = caught.value
    assert str(err) == (
        "Could not produce a valid, executable query for 1 attempt(s). "
        "Last error: NameError: name 'nope' is not defined"
    )
    assert (err.last_code, err.last_error) == (
        "result = nope",
        "NameError: name 'nope' is not defined",
    )
    never = Scripted()
    with pytest.raises(NLQGenerationError) as caught:
        answer_question(people, "Who?", never, max_retries=-1)
    assert str(caught.value).endswith("for 0 attempt(s). Last error: ")
    assert never.prompts == [] and caught.value.last_code == ""


def test_a_syntax_error_goes_back_as_one_with_its_place_not_as_a_refusal(people):
    llm = Scripted("p = Person.ref()\nresult = where(p.age > ).to_dict()", GOOD)
    answer = answer_question(people, "Who?", llm)
    assert answer.attempts == 2
    error = llm.prompts[1].split("# That attempt failed\n")[1].split("\n\nWrite a corrected")[0]
    assert error == (
        "SyntaxError: the code is not valid Python: invalid syntax at line 2, column 24:\n"
        "    result = where(p.age > ).to_dict()\n"
        "    " + " " * 23 + "^"
    )


def test_an_attempt_repeating_a_failed_one_is_not_run_again(people, monkeypatch):
    ran = []
    real = pipeline.execute_korvo_code

    def counted(model, code, **options):
        ran.append(code)
        return real(model, code, **options)

    monkeypatch.setattr(pipeline, "execute_korvo_code", counted)
    llm = Scripted("result = nope", "result = nope", "import os", "import os", GOOD)
    answer = answer_question(people, "Who?", llm, max_retries=4)
    assert answer.attempts == 5 and ran == ["result = nope", "import os", GOOD]
    repeated = "This is the same code as an earlier attempt, which failed with the error below"
    assert repeated in llm.prompts[2] and "NameError: name 'nope'" in llm.prompts[2]
    assert repeated in llm.prompts[4] and "Import is not allowed at line 1" in llm.prompts[4]


MISSPELT = 'result = where(Person.city == "oslo").select(Person.name).to_dict()'
SPELT = 'result = where(Person.city == "Oslo").select(Person.name).to_dict()'
COUNTED = 'result = where(Person.city == "Oslo").select(count(Person).alias("n")).to_dict()'
IN_OSLO = "SELECT name FROM person WHERE city = 'Oslo'"
NOBODY = "SELECT name FROM person WHERE false"


@pytest.mark.parametrize(
    ("replies", "attempts", "sql"),
    [
        # The values the property has go back, and the next attempt uses one.
        ((MISSPELT, SPELT), 2, IN_OSLO),
        # A count of nothing is as empty as no rows.
        (
            (COUNTED.replace("Oslo", "oslo"), COUNTED),
            2,
            "SELECT count(*) FROM person WHERE city = 'Oslo'",
        ),  # fmt: skip
        # Repeating the code keeps its empty answer; so does running out of attempts.
        ((MISSPELT, MISSPELT), 1, NOBODY),
        ((MISSPELT, "result = nope", "result = nope"), 1, NOBODY),
        # An empty answer over values that exist is an answer.
        (
            (
                'result = where(Person.city == "Oslo", Person.age > 90).select(Person.name)'
                ".to_dict()",
            ),
            1,
            NOBODY,
        ),  # fmt: skip
    ],
)
def test_an_empty_answer_comparing_with_a_value_the_data_lacks_is_sent_back(
    people, replies, attempts, sql
):
    llm = Scripted(*replies)
    answer = answer_question(people, "Who lives in Oslo?", llm, show_values=True)
    assert answer.attempts == attempts
    got = sorted(tuple(row.values()) for row in answer.result)
    assert got == sorted(people.con.execute(sql).fetchall())
    if attempts == 2:
        assert (
            'The code ran, but its answer is empty: Person.city is never "oslo"; its values '
            'include: "Oslo", "Rome".'
        ) in llm.prompts[1]
        # A value that differs from the data's only in case comes back mended in the code.
        mended = llm.prompts[1].split("The same code with the data's spelling:\n```python\n")
        assert mended[1].split("\n```")[0] == replies[1]


@pytest.mark.parametrize(
    ("code", "mended"),
    [
        # Each misspelt value is mended where it stands; the rest of the code is kept.
        (
            'p = Person.ref()\nresult = where(p.city == "OSLO ").select(p.name, "x").to_dict()',
            'p = Person.ref()\nresult = where(p.city == "Oslo").select(p.name, "x").to_dict()',
        ),
        # Columns count in bytes: a wide character before the value moves nothing.
        (
            "result = where(Person.name != \"Åsa\", Person.city == 'rome').select(Person.name)"
            ".to_dict()",
            'result = where(Person.name != "Åsa", Person.city == "Rome").select(Person.name)'
            ".to_dict()",
        ),
        # A value that is no other spelling of a stored one gets the values alone.
        ('result = where(Person.city == "Paris").select(Person.name).to_dict()', None),
    ],
)
def test_an_empty_answer_over_a_miscased_value_comes_back_with_the_code_mended(
    people, code, mended
):
    note = unmatched_value_note(people, code, [], show_values=True)
    assert note is not None and "is never" in note
    if mended is None:
        assert "spelling" not in note
    else:
        assert note.endswith(f"The same code with the data's spelling:\n```python\n{mended}\n```")


def test_the_values_of_the_data_reach_the_generator_only_when_asked(people):
    llm = Scripted(MISSPELT, SPELT)
    assert answer_question(people, "Who lives in Oslo?", llm).attempts == 2
    assert 'Person.city is never "oslo". Compare with a value the data has.' in llm.prompts[1]
    assert "Rome" not in "".join(llm.prompts)


def test_without_a_corpus_the_prompt_shows_programs_over_the_models_own_schema(people):
    llm = Scripted(GOOD)
    answer_question(people, "Who is oldest?", llm)
    prompt = llm.prompts[0]
    assert "# How Korvo code looks, written over the schema above" in prompt
    shown = prompt.split("# How Korvo code looks")[1].split("# Your question")[0]
    assert "Person.age" in shown and "to_dict()" in shown and "import" not in shown
    # The form the question asks for comes last, next to the question.
    nearest = shown.rstrip().rsplit("```python\n", 1)[1]
    assert nearest.startswith("result = where(top(1, desc(Person.age))).select(Person.name")
    assert "benchmark" not in prompt and "# Example question/code pairs" not in prompt


@pytest.mark.parametrize(
    ("code", "claims_imports"),
    [("result = select(Person.age).to_dict()", False), ("import x\nresult = 1", True)],
)
def test_the_examples_note_speaks_of_imports_only_when_they_have_some(code, claims_imports):
    prompt = build_prompt("Q", "S", [{"question": "q", "code": code}])
    assert ("`import` statements" in prompt) is claims_imports
    assert "benchmark suite" not in prompt


def test_prompt_and_schema_overrides_keep_the_retries(people):
    seen = {}

    def schema_fn(model, graphs=None):
        seen["graphs"] = graphs
        return "MY SCHEMA"

    def prompt_fn(question, schema_text, examples, history=None):
        seen["history"] = history
        return f"{question}|{schema_text}|{len(examples)}"

    llm = Scripted("result = nope", GOOD)
    history = [{"question": "before", "code": "x"}]
    answer = answer_question(
        people, "Q", llm, schema_fn=schema_fn, prompt_fn=prompt_fn, history=history
    )
    assert answer.attempts == 2
    assert llm.prompts[0] == "Q|MY SCHEMA|0"
    assert llm.prompts[1].startswith("Q|MY SCHEMA|0\n# Your previous attempt")
    assert seen == {"graphs": None, "history": history}


def test_timeouts_pass_through_only_when_given(people, monkeypatch):
    calls = []

    def fake_execute(model, code, **options):
        calls.append(options)
        return []

    monkeypatch.setattr(pipeline, "execute_korvo_code", fake_execute)
    answer_question(people, "Q", Scripted(GOOD))
    answer_question(people, "Q", Scripted(GOOD), timeout_seconds=0)
    answer_question(people, "Q", Scripted(GOOD), db_path="ignored.duckdb")
    assert calls == [{"graphs": None}, {"graphs": None, "timeout_seconds": 0}, {"graphs": None}]


def test_isolated_mode_runs_in_a_child_against_the_database_file(people, tmp_path):
    path = str(tmp_path / "people.duckdb")
    make_people_db(path)
    llm = Scripted("result = nope", GOOD)
    answer = answer_question(
        people, "Who?", llm, db_path=path, rebuild_model_fn=rebuild_people, timeout_seconds=30
    )
    assert answer.attempts == 2 and _names(answer.result) == ["Ann", "Bob"]
    assert "NameError: name 'nope' is not defined" in llm.prompts[1]


# --- Retrieval inside the pipeline ------------------------------------------------


@pytest.fixture
def corpus_dir(tmp_path):
    (tmp_path / "ages.py").write_text("p = Person.ref()\nresult = select(p.age).to_dict()\n")
    (tmp_path / "orders.py").write_text("o = Order.ref()\nresult = select(o.id).to_dict()\n")
    corpus = {
        "_about": "comments",
        "shop": [
            {"id": 1, "question": "List every order placed", "file": "orders.py"},
            {"id": 2, "question": "List every person with their ages", "file": "ages.py"},
        ],
    }
    (tmp_path / "corpus.json").write_text(json.dumps(corpus))
    return tmp_path


def test_examples_are_retrieved_for_the_models_concepts_only(people, corpus_dir):
    corpus = json.loads((corpus_dir / "corpus.json").read_text())
    llm = Scripted(GOOD)
    answer = answer_question(
        people, "ages of every person", llm, corpus=corpus, base_dir=str(corpus_dir)
    )
    assert [e["title"] for e in answer.examples_used] == [2]
    assert "Question: List every person with their ages" in llm.prompts[0]
    assert "Order.ref()" not in llm.prompts[0]
    # The retrieval text may differ from the question the prompt carries.
    llm = Scripted(GOOD)
    answer = answer_question(
        people,
        "and now only the top one",
        llm,
        corpus=corpus,
        base_dir=str(corpus_dir),
        retrieval_question="",
    )
    assert "# Your question\n\nand now only the top one" in llm.prompts[0]


# --- Error translation --------------------------------------------------------------


@pytest.mark.parametrize(
    ("exc", "text"),
    [
        (ZeroDivisionError("division by zero"), "ZeroDivisionError: division by zero"),
        (SandboxExecutionError("TypeError: bad"), "TypeError: bad"),
        (SandboxViolation("Import is not allowed"), "SandboxViolation: Import is not allowed"),
        (ValueError(""), "ValueError: "),
        (SandboxExecutionError(""), ""),
        (
            RuntimeError(
                'Binder: Failed to bind dynamic query: {"exception_message": "bad col", '
                '"position": "27"} trailing'
            ),
            "RuntimeError: Binder: syntax error in the compiled SQL: bad col (position 27)",
        ),
        (
            RuntimeError('Failed to bind dynamic query: {"exception_message": "x", "position": 0}'),
            "RuntimeError: syntax error in the compiled SQL: x",
        ),
        (
            RuntimeError(
                'Failed to bind dynamic query: {"exception_message": "x", "position": "0"}'
            ),
            "RuntimeError: syntax error in the compiled SQL: x (position 0)",
        ),
        (
            RuntimeError('Failed to bind dynamic query: {"exception_message": ""}'),
            'RuntimeError: Failed to bind dynamic query: {"exception_message": ""}',
        ),
        (
            RuntimeError('Failed to bind dynamic query: {"a": 1} {"b": 2}'),
            'RuntimeError: Failed to bind dynamic query: {"a": 1} {"b": 2}',
        ),
        (
            RuntimeError('Table "drev_query_[a b]" here\nat drev_query_[x y\ndrev_query_y'),
            "RuntimeError: Table <compiled query> here\nat <compiled query>\ndrev_query_y",
        ),
    ],
)
def test_errors_translate_without_a_model(exc, text):
    assert translate_error(exc) == text


def test_aliases_map_back_to_concepts_and_known_shapes_get_advice(model):
    for name in ("Person", "Order", "Order_2"):
        model.Concept(name, identify_by={"id": __import__("korvo_duckdb").Integer})
    message = (
        "Person_3 person_3 Person_3x xPerson_3 Order_2_7 Order_9 query_7 union_2 "
        "intersect_5 except_1 queries_7"
    )
    assert translate_error(ValueError(message), model) == (
        "ValueError: `Person` (your `.ref()` of it) person_3 Person_3x xPerson_3 "
        "`Order_2` (your `.ref()` of it) `Order` (your `.ref()` of it) "
        "an internal intermediate query an internal intermediate query "
        "an internal intermediate query an internal intermediate query queries_7"
    )
    assert translate_error(ValueError("Person_3 query_2")) == "ValueError: Person_3 query_2"
    lateral = "LATERAL join cannot contain aggregates; LATERAL join cannot contain aggregates"
    both = lateral + " Cannot join the WCOJ result back to concept"
    translated = translate_error(duckdb.BinderException(both), model)
    assert translated.startswith("BinderException: LATERAL")
    assert translated.count("Korvo note: ") == 1 and "`.per(...)`" in translated


@pytest.mark.parametrize(
    ("text", "kept", "cut"),
    [
        ("Not reachable from Department (within 3 hops). Defined on: Employee", "within 3 hops", None),
        ("'rank' takes 2 arguments; 3 were given, not 41", "takes 2 arguments; 3 were given", "41"),
        ("relates three concepts: 1 argument(s) were given for 77", "1 argument(s) were given", "77"),
    ],
)  # fmt: skip
def test_the_cut_keeps_the_librarys_own_counts_and_cuts_the_data(text, kept, cut):
    shown = cut_values(text, "result = 1", {"Department", "Employee"})
    assert kept in shown
    if cut is not None:
        assert cut not in shown and "…" in shown


def test_the_local_generate_function_resamples_the_same_code_under_new_prose():
    spec = importlib.util.spec_from_file_location(
        "example_local_llm", Path(__file__).resolve().parent.parent / "examples/nlq/local_llm.py"
    )
    local_llm = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(local_llm)
    replies = {
        None: "Sure:\n```python\nresult = 1\n```",
        0: "Let me fix that.\n```python\nresult = 1\n```",
        1: "```python\nresult = 2",
    }
    asked = []

    def reply_with(seed):
        asked.append(seed)
        return replies[seed]

    assert local_llm.fresh_reply(reply_with, {"result = 1"}) == replies[1]
    assert asked == [None, 0, 1]
    assert local_llm.fresh_reply(reply_with, {"result = 3"}) == replies[None]
    # a query of another language is told apart by its code too
    assert local_llm.attempt_of("Here:\n```sql\nSELECT 1\n```") == "SELECT 1"
    assert local_llm.attempt_of("Fixed:\n```sql\nSELECT 1") == "SELECT 1"
