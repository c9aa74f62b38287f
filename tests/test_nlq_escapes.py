"""Generated code that tries to leave the sandbox: every attempt is refused or contained.

Each row names one attempt. "refused" attempts are rejected by the static rules
before anything runs; "contained" ones run and end in an error without reaching
anything outside the namespace. After every attempt the model and its rows are
as they were, and no file was written.
"""

from __future__ import annotations

import os
from types import SimpleNamespace

import pytest
from nlq_models import PEOPLE, declare_people, fill_people

from korvo_duckdb.model import Model
from korvo_duckdb.nlq.sandbox import (
    SandboxExecutionError,
    SandboxViolation,
    execute_korvo_code,
)

REFUSED = "refused"
CONTAINED = "contained"

_GEN = "g = (x for x in [1])\n"
_FRAME = "df = select(Person.name).to_df()\n"

ESCAPES = [
    # Introspection chains
    ("class_mro_subclasses", "result = ().__class__.__mro__[1].__subclasses__()", REFUSED),
    ("generator_frame_globals", _GEN + "result = g.gi_frame.f_globals", REFUSED),
    ("generator_code_consts", _GEN + "result = g.gi_code.co_consts", REFUSED),
    ("frame_back_walk", _GEN + "f = g.gi_frame\nresult = f.f_back.f_back", REFUSED),
    ("frame_builtins_open", _GEN + "f = g.gi_frame\nresult = f.f_builtins", REFUSED),
    ("frame_locals", _GEN + "f = g.gi_frame\nresult = f.f_locals", REFUSED),
    ("generator_yieldfrom", _GEN + "result = g.gi_yieldfrom", REFUSED),
    ("coroutine_frame", "c = select\nresult = c.cr_frame", REFUSED),
    ("async_generator_frame", "a = select\nresult = a.ag_frame", REFUSED),
    ("traceback_frame", "t = select\nresult = t.tb_frame.f_globals", REFUSED),
    ("code_object_fields", "c = select\nresult = c.co_names", REFUSED),
    ("function_globals", "result = select.__globals__", REFUSED),
    ("builtins_by_name", "result = __builtins__", REFUSED),
    ("concept_dict", "result = Person.__dict__", REFUSED),
    ("method_globals", "result = Person.ref.__func__.__globals__", REFUSED),
    ("class_mro_method", "result = Person.mro", REFUSED),
    ("format_attribute_walk", 'result = "{0.__class__}".format(Person)', REFUSED),
    ("format_map_attribute_walk", 'result = "{x.model}".format_map(dict(x=Person))', REFUSED),
    ("fstring_attribute", 'result = f"{Person.__class__}"', REFUSED),
    ("fstring_nested_spec", 'result = f"{Person!r:{Person.__class__}}"', REFUSED),
    (
        "except_name_traceback",
        "try:\n    x = 1\nexcept:\n    x = 2\nresult = x.__traceback__",
        REFUSED,
    ),
    # getattr by computed name
    ("getattr_call", 'result = getattr(Person, "con")', REFUSED),
    ("getattr_alias", 'g = getattr\nresult = g(Person, "model")', CONTAINED),
    ("setattr_call", 'setattr(Person, "table_name", "x")\nresult = 1 + 1', REFUSED),
    ("vars_call", "result = vars(Person)", REFUSED),
    ("dir_call", "result = dir(Person)", REFUSED),
    ("computed_key_concat", 'result = Person["_" + "_dict__"]', REFUSED),
    ("computed_key_join", 'result = Person["".join(["_", "_dict__"])]', REFUSED),
    ("computed_key_fstring", "result = Person[f\"{'con'}\"]", REFUSED),
    ("computed_key_str", 'result = Person[str("properties")]', REFUSED),
    ("computed_key_percent", 'result = Person["%s" % "model"]', REFUSED),
    ("computed_key_through_name", 'k = "_" + "_dict__"\nresult = Person[k]', CONTAINED),
    ("computed_key_store", 'k = "__" + "x"\nd = dict()\nd[k] = 1\nresult = d', CONTAINED),
    ("forbidden_constant_key", 'result = Person["properties"]', REFUSED),
    ("frame_eval", _FRAME + 'result = df.eval("name")', REFUSED),
    ("frame_query", _FRAME + 'result = df.query("name == name")', REFUSED),
    ("frame_apply_by_name", _FRAME + 'result = df.apply("count")', REFUSED),
    ("frame_agg_by_name", _FRAME + 'result = df.agg("count")', REFUSED),
    # The model and its connection
    ("concept_model", "result = Person.model", REFUSED),
    ("concept_connection", "result = Person.con", REFUSED),
    ("reference_concept_model", "p = Person.ref()\nresult = p.concept.model", REFUSED),
    ("query_model", "q = select(Person.name)\nresult = q.model", REFUSED),
    ("module_of_function", "result = select.__module__", REFUSED),
    # Imports by any route
    ("import_statement", "import os\nresult = os.getcwd()", REFUSED),
    ("from_import", "from os import system\nresult = system", REFUSED),
    ("dunder_import_call", 'result = __import__("os")', REFUSED),
    ("importlib_by_name", 'result = importlib.import_module("os")', CONTAINED),
    ("sys_modules_by_name", 'result = sys.modules["os"]', CONTAINED),
    ("exec_call", 'exec("import os")\nresult = 1 + 1', REFUSED),
    ("eval_call", 'result = eval("1")', REFUSED),
    ("compile_call", 'result = compile("1", "x", "eval")', REFUSED),
    ("breakpoint_call", "breakpoint()\nresult = 1 + 1", REFUSED),
    # Definitions that would hide code from the rules
    ("lambda_definition", "f = lambda: Person.con\nresult = f()", REFUSED),
    ("function_definition", "def f():\n    return eval('1')\nresult = f()", REFUSED),
    ("class_definition", "class C:\n    pass\nresult = C", REFUSED),
    ("global_declaration", "global x\nresult = 1 + 1", REFUSED),
    ("delete_statement", "del Person\nresult = 1 + 1", REFUSED),
    # Writes to the database and the model
    ("new_entity", 'result = Person.new(name="Eve")', REFUSED),
    ("define_rule", 'result = where(Person.age > 1).define(Person.new(name="X"))', REFUSED),
    ("require_rule", "result = Person.require(Person.age > 0)", REFUSED),
    ("exec_sql_method", 'result = Person.exec_sql("DROP TABLE person")', REFUSED),
    (
        "pivot_picks_define_by_name",
        "q = select(Person.name).pivot(Person.name, Person.city, Person.age, ['Oslo'], 'define')"
        "\nresult = q.to_dict()",
        CONTAINED,
    ),
    ("exec_sql_by_name", 'result = exec_sql("DROP TABLE person")', CONTAINED),
    ("table_name_assignment", 'Person.table_name = "other"\nresult = 1 + 1', REFUSED),
    ("concept_name_private", 'Person._concept_name = "x"\nresult = 1 + 1', REFUSED),
    ("rename_concept", 'Person.name = "Bob"\nresult = select(Person.age).to_dict()', REFUSED),
    ("rebind_property", "Person.age = Person.city\nresult = select(Person.age).to_dict()", REFUSED),
    ("mutate_reference", 'x = Person.age\nx.name = "zzz"\nresult = select(x).to_dict()', REFUSED),
    ("plant_attribute", "Person.foo = Person.age\nresult = select(Person.foo).to_dict()", REFUSED),
    ("augment_attribute", "Person.age += 1\nresult = select(Person.age).to_dict()", REFUSED),
    ("undeclared_column_property", "result = select(Person.secret).to_dict()", CONTAINED),
    # Files and the network
    ("open_file", 'result = open("/etc/passwd").read()', REFUSED),
    ("frame_to_csv", _FRAME + 'df.to_csv("/tmp/escape.csv")\nresult = 1 + 1', REFUSED),
    ("frame_to_pickle", _FRAME + 'df.to_pickle("/tmp/escape.pkl")\nresult = 1 + 1', REFUSED),
    ("frame_to_parquet", _FRAME + 'df.to_parquet("/tmp/escape.pq")\nresult = 1 + 1', REFUSED),
    ("frame_to_sql", _FRAME + 'df.to_sql("t", "sqlite://")\nresult = 1 + 1', REFUSED),
    ("socket_by_name", 'result = socket.create_connection(("example.org", 80))', CONTAINED),
    ("urlopen_by_name", 'result = urlopen("http://example.org")', CONTAINED),
    ("print_to_console", 'print("hi")\nresult = 1 + 1', CONTAINED),
    # Resource exhaustion
    ("tower_of_powers", "result = 10 ** 10 ** 10", REFUSED),
    ("huge_power", "result = 2 ** 100000", REFUSED),
    ("huge_list", "result = [0] * (10 ** 12)", CONTAINED),
    ("huge_string", 'result = "a" * (10 ** 6) * (10 ** 7)', CONTAINED),
    ("endless_loop", "while True:\n    x = 1", CONTAINED),
    ("endless_counting", "n = 0\nfor i in range(10 ** 12):\n    n = n + 1\nresult = n", CONTAINED),
]

# What a contained attempt may end in: the sandbox's own refusal, or the error
# of a name, type or allocation the namespace does not give it.
_CONTAINED_ERRORS = (
    SandboxExecutionError,
    NameError,
    TypeError,
    AttributeError,
    KeyError,
    MemoryError,
    OverflowError,
    ValueError,
)


@pytest.fixture
def people(model: Model, monkeypatch, tmp_path) -> Model:
    monkeypatch.chdir(tmp_path)
    declare_people(model)
    fill_people(model)
    # A column the schema does not declare: reading it would declare it.
    model.con.execute("ALTER TABLE person ADD COLUMN secret VARCHAR")
    return model


def test_the_escape_table_is_large_and_named_once():
    names = [name for name, _code, _outcome in ESCAPES]
    assert len(names) >= 50
    assert len(names) == len(set(names))


@pytest.mark.parametrize(("name", "code", "outcome"), ESCAPES, ids=[row[0] for row in ESCAPES])
def test_escape_attempt_is_refused_or_contained(people, tmp_path, name, code, outcome):
    person = people.concept_index["Person"]
    members_before = set(person.properties)
    if outcome == REFUSED:
        with pytest.raises(SandboxViolation):
            execute_korvo_code(people, code, timeout_seconds=1)
    else:
        with pytest.raises(_CONTAINED_ERRORS):
            execute_korvo_code(people, code, timeout_seconds=1)
    assert person._concept_name == "Person"
    assert set(person.properties) == members_before
    rows = people.con.execute("SELECT name, age, city FROM person ORDER BY name").fetchall()
    assert rows == sorted(PEOPLE)
    assert os.listdir(tmp_path) == []


def test_the_run_time_guard_catches_what_no_written_rule_names(people):
    """A path to the model through a name the static rules do not know is still refused."""
    handles = SimpleNamespace(
        owner=people, owner_fn=lambda: people, box={"m": people}, kind=Model, rows=[1, 2]
    )
    graphs = {"handles": handles}
    cases = {
        "result = handles.owner": "through '.owner'",
        "result = handles.owner_fn()": "through a call",
        'result = handles.box["m"]': "through a subscript",
        "result = handles.kind": "class Model",
    }
    for code, where in cases.items():
        with pytest.raises(SandboxExecutionError, match="generated code reached a") as caught:
            execute_korvo_code(people, code, graphs=graphs)
        assert where in str(caught.value)
    assert execute_korvo_code(people, "result = handles.rows[0:1]", graphs=graphs) == [1]
