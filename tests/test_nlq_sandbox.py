"""The sandbox: its static rules, its namespace, and both executors."""

from __future__ import annotations

import signal
import threading

import pytest
from nlq_models import (
    declare_people,
    fill_people,
    make_people_db,
    rebuild_people,
    rebuild_people_checking_search,
    rebuild_probe,
)

import korvo_duckdb
from korvo_duckdb.nlq import sandbox
from korvo_duckdb.nlq.sandbox import (
    GeneratedCodeSyntaxError,
    SandboxExecutionError,
    SandboxViolation,
    build_restricted_namespace,
    execute_korvo_code,
    execute_korvo_code_isolated,
    validate_generated_code,
)
from korvo_duckdb.query import get_active_model, set_active_model

_BARE = "'result' is assigned a bare literal value"

# (code, the violation text, exactly)
VIOLATIONS = [
    ("import os", "Import is not allowed at line 1"),
    ("from os import path", "ImportFrom is not allowed at line 1"),
    ("def f():\n    eval('1')", "FunctionDef is not allowed at line 1"),
    (
        "__import__('os')",
        "call to '__import__()' is not allowed at line 1; "
        "reference to '__import__' is not allowed at line 1",
    ),
    (
        "x = 'a'.format(1)",
        "call to '.format(...)' is not allowed at line 1; "
        "attribute access '.format' is not allowed at line 1",
    ),
    ("for _ in range(3):\n    x = 1", "reference to '_' is not allowed at line 1"),
    ("x = Person.__class__", "attribute access '.__class__' is not allowed at line 1"),
    (
        "Person.con = 1",
        "attribute access '.con' is not allowed at line 1; "
        "assignment to attribute '.con' is not allowed at line 1",
    ),
    ("Person.define(1)", "attribute access '.define' is not allowed at line 1"),
    ("x = d['con']", "subscript access ['con'] is not allowed at line 1"),
    ("x = d['_secret']", "subscript access ['_secret'] is not allowed at line 1"),
    ("x = f'{y.__dict__}'", "attribute access '.__dict__' is not allowed at line 1"),
    (
        "x = Person.con\ny = Person.con",
        "attribute access '.con' is not allowed at line 1; "
        "attribute access '.con' is not allowed at line 2",
    ),
    ("x = g.gi_frame", "attribute access '.gi_frame' is not allowed at line 1"),
    ("x = f.f_back", "attribute access '.f_back' is not allowed at line 1"),
    ("x = c.co_code", "attribute access '.co_code' is not allowed at line 1"),
    ("x = d['a' + k]", "subscript access by a computed string key is not allowed at line 1"),
    (
        "x = 9 ** 99",
        "a power this large is not allowed at line 1; compute large numbers in the query instead",
    ),
    ("result = [1, 2]", _BARE),
    ("result = {}", _BARE),
    ("result = ('a', {'b': None})", _BARE),
    ("result = {**{}}", _BARE),
    ("result = select(x).to_dict()\nresult = 3", _BARE),
    ("a = result = 5", _BARE),
    ("import os\nresult = 1", "Import is not allowed at line 1"),
    # Kinds outside the ones Korvo code is written with
    ("match x:\n    case str(format=f):\n        pass", "Match is not allowed at line 1"),
    ("with a as b:\n    pass", "With is not allowed at line 1"),
    ("x = 1\nreturn", "Return is not allowed at line 2"),
    # Names held as plain strings
    ("f(__x=1)", "reference to '__x' is not allowed at line 1"),
    ("try:\n    x = 1\nexcept:\n    x = 2", "Try is not allowed at line 1"),
    ("x = f'{a:{b}}'", "a format spec computed at run time is not allowed at line 1"),
    ("x = (", "'(' was never closed at line 1, column 5:"),
]

ACCEPTED = [
    "",
    "x = eval_me.eval_count",
    "x = d[0]\ny = d[k]\nz = d['a']\nw = row['query']",
    "f = eval",
    "result = -1",
    "result = 1 / 2",
    "for v in range(3):\n    result = v",
    "result = 3\nresult = select(x).to_dict()",
    "result, other = 1, 2",
    "result: int = 1",
    "result = x\nresult += 1",
    "x = 2 ** 10",
    "x = f'{a:>10}'",
    "x = (y := 3)\nwhile x:\n    break",
]


@pytest.mark.parametrize(("code", "message"), VIOLATIONS)
def test_the_validator_names_every_rule_broken(code, message):
    with pytest.raises(SandboxViolation) as caught:
        validate_generated_code(code)
    if message.endswith(":"):
        assert str(caught.value).startswith(message)
        assert isinstance(caught.value, GeneratedCodeSyntaxError)
        assert isinstance(caught.value.__cause__, SyntaxError)
    elif message == _BARE:
        assert str(caught.value).startswith(_BARE)
    else:
        assert str(caught.value) == message


@pytest.mark.parametrize("code", ACCEPTED)
def test_the_validator_returns_the_tree_it_checked(code):
    assert validate_generated_code(code).__class__.__name__ == "Module"


def test_the_namespace_is_the_whole_vocabulary(model):
    namespace = build_restricted_namespace(model)
    assert len(namespace) == 190
    assert "model" not in namespace and "Model" not in namespace
    assert namespace["sum"] is korvo_duckdb.sum and namespace["union_all"] is korvo_duckdb.concat
    assert namespace["concat"] is korvo_duckdb.strings.concat
    assert namespace["Date"] is not korvo_duckdb.Date
    assert (namespace["Date"].name, namespace["Date"].sql_type) == ("Date", "DATE")
    other = build_restricted_namespace(model)
    namespace["__builtins__"]["open"] = open
    assert "open" not in other["__builtins__"] and "open" not in sandbox._SAFE_BUILTINS
    person = declare_people(model)
    graph_named_like_concept = object()
    shadowed = build_restricted_namespace(model, graphs={"Person": graph_named_like_concept})
    assert shadowed["Person"] is graph_named_like_concept
    assert build_restricted_namespace(model)["Person"] is person


@pytest.fixture
def people(model):
    declare_people(model)
    fill_people(model)
    return model


def test_a_run_returns_result_and_restores_the_active_model(people, model):
    other = korvo_duckdb.Model()
    set_active_model(other)
    code = "p = Person.ref()\nresult = where(p.age > 26).select(p.name).to_dict()"
    rows = execute_korvo_code(people, code)
    assert sorted(r["name"] for r in rows) == ["Ann", "Bob"]
    assert get_active_model() is other
    # The program's own errors come back as the sandbox's, in its words.
    with pytest.raises(SandboxExecutionError, match=r"^ZeroDivisionError: division by zero$"):
        execute_korvo_code(people, "result = 1 / 0")
    assert get_active_model() is other
    assert execute_korvo_code(people, "result = dict().get(1)") is None
    with pytest.raises(SandboxExecutionError, match="named 'result'"):
        execute_korvo_code(people, "x = select(Person.name).to_dict()")
    with pytest.raises(SandboxExecutionError, match=r"^NameError: name 'print' is not defined$"):
        execute_korvo_code(people, "result = print(1)")
    frame = "df = select(p.name, p.age).to_df()\n"
    code = "p = Person.ref()\n" + frame + "result = sorted(list(df.iloc[0:3, 1]))"
    assert execute_korvo_code(people, code) == [25, 30, 40]


def test_an_undeclared_member_is_refused_where_it_is_read(people):
    """Reading a column the schema does not declare would declare it: the read is refused
    before any value of it is fetched, and the model keeps only its own members."""
    people.con.execute("ALTER TABLE person ADD COLUMN nick VARCHAR")
    people.con.execute("ALTER TABLE person ADD COLUMN zeta VARCHAR")
    person = people.concept_index["Person"]
    before = set(person.properties)
    for code, member in (
        ("result = select(Person.zeta, Person.nick).to_dict()", "zeta"),
        ("x = Person.nick\nresult = 1 / 0", "nick"),
        ("p = Person.ref()\nresult = select(p.nick).to_dict()", "nick"),
        ("result = select(Person.NAME).to_dict()", "NAME"),
    ):
        with pytest.raises(SandboxExecutionError) as caught:
            execute_korvo_code(people, code)
        assert str(caught.value) == (
            "generated code referenced propert(y/ies) not declared in the schema: "
            f"Person.{{{member}}}. Only reference names shown in the schema."
        )
        assert set(person.properties) == before
    # The model still answers, and outside a run the same read declares as it always did.
    assert len(execute_korvo_code(people, "result = select(Person.name).to_dict()")) == 3
    assert person.nick is not None and "nick" in person.properties


def test_a_renamed_concept_gets_its_name_back(people):
    """Assigning an attribute is refused outright; a rename by a road the rules cannot
    see (here a helper the caller exposed) is still caught and undone."""
    person = people.concept_index["Person"]
    with pytest.raises(SandboxViolation, match="assignment to attribute '.name'"):
        execute_korvo_code(people, 'Person.name = "Bob"\nresult = select(Person.age).to_dict()')

    class Renamer:
        def rename(self):
            person.name = "Bob"
            return []

    with pytest.raises(SandboxExecutionError) as caught:
        execute_korvo_code(people, "result = helper.rename()", graphs={"helper": Renamer()})
    assert str(caught.value) == (
        "generated code changed a concept's identity: Person -> Bob. "
        "Only reference concepts by the names shown in the schema."
    )
    assert person._concept_name == "Person"


def test_the_alarm_bounds_a_run_on_the_main_thread(people):
    previous = signal.getsignal(signal.SIGALRM)
    with pytest.raises(SandboxExecutionError, match=r"^generated query did not finish within 1s$"):
        execute_korvo_code(people, "while True:\n    x = 1", timeout_seconds=1)
    assert signal.getsignal(signal.SIGALRM) is previous
    execute_korvo_code(people, "result = 1 + 1", timeout_seconds=None)
    assert signal.getsignal(signal.SIGALRM) is previous


def test_a_limit_off_the_main_thread_is_enforced_not_dropped(people):
    outcome = {}

    def run(code, limit):
        try:
            outcome[code] = execute_korvo_code(people, code, timeout_seconds=limit)
        except Exception as err:  # noqa: BLE001 - the test reads it
            outcome[code] = err

    runaway = "while True:\n    x = 1"
    quick = "result = select(Person.name).to_dict()"
    for code in (runaway, quick):
        worker = threading.Thread(target=run, args=(code, 0.5))
        worker.start()
        worker.join(10)
        assert not worker.is_alive()
    assert isinstance(outcome[runaway], SandboxExecutionError)
    assert str(outcome[runaway]) == "generated query did not finish within 0.5s"
    assert len(outcome[quick]) == 3


@pytest.fixture
def people_db(tmp_path):
    path = str(tmp_path / "people.duckdb")
    make_people_db(path)
    return path


def test_isolated_runs_answer_on_a_read_only_connection(people_db):
    code = "p = Person.ref()\nresult = where(p.city == 'Oslo').select(p.name).to_dict()"
    rows = execute_korvo_code_isolated(people_db, rebuild_people, code, 20)
    assert sorted(r["name"] for r in rows) == ["Ann", "Cy"]
    with pytest.raises(SandboxExecutionError, match=r"^NameError: "):
        execute_korvo_code_isolated(people_db, rebuild_people, "result = nope", 20)
    with pytest.raises(SandboxViolation, match="Import"):
        execute_korvo_code_isolated(people_db, rebuild_people, "import os", 20)
    with pytest.raises(SandboxExecutionError, match=r"^IOException|^IOError|^.*Exception: "):
        execute_korvo_code_isolated(people_db + ".missing", rebuild_people, "result = 1 + 1", 20)


def test_isolated_runaway_child_is_killed_and_reported(people_db):
    with pytest.raises(SandboxExecutionError) as caught:
        execute_korvo_code_isolated(people_db, rebuild_people, "while True:\n    x = 1", 2)
    assert str(caught.value) == "isolated query did not finish within 2s and was terminated"


def test_isolated_child_cannot_outgrow_its_memory_cap(people_db):
    # One allocation no guard can size (a frame's buffer), past the child's cap.
    code = "df = select(Person.age).to_df()\nx = df.values.repeat(4 * 10 ** 8)\nresult = len(x)"
    with pytest.raises(SandboxExecutionError, match=r"^MemoryError"):
        execute_korvo_code_isolated(
            people_db, rebuild_people, code, 20, memory_limit_bytes=2 * 1024**3
        )


def test_the_isolated_child_is_read_only_and_cut_off_from_files(people_db, monkeypatch):
    for code, error in (
        ("result = probe.write_row()", r"read-only|read only"),
        ("result = probe.read_file()", r"(?i)external access|disabled|permission"),
    ):
        with pytest.raises(SandboxExecutionError, match=error):
            execute_korvo_code_isolated(
                people_db, rebuild_people, code, 20, rebuild_graphs_fn=rebuild_probe
            )
    # The engine is looked up beside the package only, whatever the parent allows.
    monkeypatch.setenv("DREV_SEARCH_WORKING_DIRECTORY", "1")
    code = "result = select(Person.name).to_dict()"
    rows = execute_korvo_code_isolated(people_db, rebuild_people_checking_search, code, 20)
    assert len(rows) == 3


def test_a_failed_wait_does_not_leave_the_child_running(people_db, monkeypatch):
    from korvo_duckdb.nlq import isolated_process

    started = []

    def broken_read(self, timeout_seconds, max_bytes):
        started.append(self.process)
        raise RuntimeError("the wait broke")

    monkeypatch.setattr(isolated_process.ChildCall, "read_answer", broken_read)
    with pytest.raises(RuntimeError, match="the wait broke"):
        execute_korvo_code_isolated(people_db, rebuild_people, "while True:\n    x = 1", 20)
    assert [process.poll() is not None for process in started] == [True]
