"""The `ask` command: references, exit statuses 0/1/2, JSON and table output."""

from __future__ import annotations

import importlib.util
import json
import os
import subprocess
import sys
import textwrap

import pytest
from nlq_models import PEOPLE

from korvo_duckdb.nlq import cli
from korvo_duckdb.pretrained_models import load_sentence_model

SHOP = textwrap.dedent(
    """
    import nlq_models
    from korvo_duckdb import Model

    model = Model()
    nlq_models.declare_people(model)
    nlq_models.fill_people(model)
    rebuild = nlq_models.rebuild_people


    def good(prompt):
        return "p = Person.ref()\\nresult = where(p.age > 26).select(p.name, p.age).to_dict()"


    def bad(prompt):
        return "result = nope"


    def odd(prompt):
        return "result = [dict(who=range(2))]"


    not_callable = 3
    """
)


@pytest.fixture(scope="module")
def shop_dir(tmp_path_factory):
    where = tmp_path_factory.mktemp("shop")
    (where / "nlq_cli_shop.py").write_text(SHOP)
    return where


@pytest.fixture
def in_shop(shop_dir, monkeypatch):
    monkeypatch.chdir(shop_dir)
    monkeypatch.setattr(sys, "path", [p for p in sys.path if p not in ("", ".")])
    return shop_dir


def _ask(capsys, *args):
    status = cli.main(["ask", "Who is over 26?", "--model", "nlq_cli_shop:model", *args])
    out, err = capsys.readouterr()
    return status, out, err


def test_an_answer_prints_as_json_and_exits_0(in_shop, capsys):
    path_before = list(sys.path)
    status, out, err = _ask(capsys, "--generate-fn", "nlq_cli_shop:good", "--show-code")
    assert status == 0
    assert sorted(json.loads(out), key=lambda r: r["name"]) == [
        {"name": "Ann", "age": 30},
        {"name": "Bob", "age": 40},
    ]
    assert "# attempts: 1\np = Person.ref()" in err
    # A module in the working directory resolved, and the search path is as it was.
    assert sys.path == path_before


def test_values_json_cannot_hold_are_written_as_text(in_shop, capsys):
    status, out, _ = _ask(capsys, "--generate-fn", "nlq_cli_shop:odd")
    assert status == 0 and json.loads(out) == [{"who": "range(0, 2)"}]


def test_no_executable_attempt_exits_1_with_the_last_code(in_shop, capsys):
    status, out, err = _ask(capsys, "--generate-fn", "nlq_cli_shop:bad", "--max-retries", "1")
    assert status == 1 and out == ""
    assert err.endswith(
        "error: Could not produce a valid, executable query for 2 attempt(s). "
        "Last error: This is the same code as an earlier attempt, which failed with the error "
        "below; it was not run again. Write different code.\n"
        "NameError: name 'nope' is not defined\n"
        "--- last generated code ---\nresult = nope\n"
    )


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (
            ["--model", "nlq_cli_shop"],
            "error: could not resolve --model 'nlq_cli_shop': "
            "expected 'module:attribute', got 'nlq_cli_shop'",
        ),
        (
            ["--model", "nlq_cli_shop:model.con"],
            "error: could not resolve --model 'nlq_cli_shop:model.con': "
            "module 'nlq_cli_shop' has no attribute 'model.con'",
        ),
        (
            ["--model", "nlq_cli_shop:"],
            "error: could not resolve --model 'nlq_cli_shop:': "
            "module 'nlq_cli_shop' has no attribute ''",
        ),
        (
            ["--model", "no_such_module_here:model"],
            "error: could not resolve --model 'no_such_module_here:model': could not import "
            "module 'no_such_module_here': No module named 'no_such_module_here'",
        ),
        (
            ["--generate-fn", "nlq_cli_shop:missing"],
            "error: could not resolve --generate-fn 'nlq_cli_shop:missing': "
            "module 'nlq_cli_shop' has no attribute 'missing'",
        ),
        (
            ["--generate-fn", "nlq_cli_shop:not_callable"],
            "error: --generate-fn 'nlq_cli_shop:not_callable' is not callable (it is int): "
            "name a function, as module:function",
        ),
        (
            [
                "--generate-fn",
                "nlq_cli_shop:good",
                "--rebuild-model-fn",
                "nlq_cli_shop:not_callable",
                "--db-path",
                "x",
            ],
            "error: --rebuild-model-fn 'nlq_cli_shop:not_callable' is not callable (it is "
            "int): name a function, as module:function",
        ),
        (
            ["--generate-fn", "nlq_cli_shop:good", "--corpus", "c.json"],
            "error: --corpus-base-dir is required when --corpus is given",
        ),
        (
            [
                "--generate-fn",
                "nlq_cli_shop:good",
                "--graphs",
                "nlq_cli_shop:nope",
                "--db-path",
                "x",
            ],
            "error: module 'nlq_cli_shop' has no attribute 'nope'",
        ),
        (
            ["--generate-fn", "nlq_cli_shop:good", "--db-path", "x.duckdb"],
            "error: --rebuild-model-fn is required when --db-path is given",
        ),
    ],
)
def test_bad_arguments_exit_2_with_one_error_line(in_shop, capsys, args, message):
    if args[0] != "--model":
        args = ["--model", "nlq_cli_shop:model", *args]
    status = cli.main(["ask", "Q", *args])
    out, err = capsys.readouterr()
    assert (status, out) == (2, "")
    # The one error line ends the stream (the engine's load line may precede it).
    assert [line for line in err.splitlines() if line.startswith("error: ")] == [message]
    assert err.endswith(message + "\n")


@pytest.mark.skipif(
    importlib.util.find_spec("anthropic") is not None, reason="the LLM client is installed here"
)
def test_the_built_in_adapter_without_its_package_exits_2(in_shop, capsys):
    status, _, err = _ask(capsys, "--corpus", "c.json")
    assert status == 2
    assert err == (
        "error: anthropic_generate_fn requires the 'anthropic' package. Install it with "
        "`pip install 'korvo_duckdb[llm]'` or `pip install anthropic`.\n"
    )


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["ask"],
        ["ask", "Q"],
        ["ask", "Q", "--model", "m:x", "--format", "xml"],
        ["ask", "Q", "--model", "m:x", "--k-examples", "six"],
    ],
)
def test_the_parser_refuses_with_status_2(args, capsys):
    with pytest.raises(SystemExit) as caught:
        cli.main(args)
    assert caught.value.code == 2
    assert "usage: python -m korvo_duckdb.nlq" in capsys.readouterr().err


def test_isolated_answers_through_the_command_line(in_shop, capsys, tmp_path):
    from nlq_models import make_people_db

    path = str(tmp_path / "people.duckdb")
    make_people_db(path)
    capsys.readouterr()
    status, out, _ = _ask(
        capsys,
        "--generate-fn",
        "nlq_cli_shop:good",
        "--db-path",
        path,
        "--rebuild-model-fn",
        "nlq_cli_shop:rebuild",
        "--format",
        "table",
    )
    assert status == 0
    lines = out.splitlines()
    assert lines[0] == "name  age" and lines[1] == "----  ---"
    assert sorted(lines[2:]) == ["Ann   30 ", "Bob   40 "]


def test_tables_align_on_the_first_rows_columns(capsys):
    cli._print_table([{"name": "Ann", "n": 12}, {"name": "Bartholomew", "n": None}])
    assert capsys.readouterr().out.splitlines() == [
        "name         n   ",
        "-----------  ----",
        "Ann          12  ",
        "Bartholomew  None",
    ]
    cli._print_table([{"a": 1, "b": 2}, {"a": 3, "c": 4}])
    assert capsys.readouterr().out.splitlines() == ["a  b", "-  -", "1  2", "3   "]
    for empty in ([], None):
        cli._print_table(empty)
        assert capsys.readouterr().out == "(no rows)\n"
    cli._print_table([{}])
    assert capsys.readouterr().out == "\n\n\n"
    cli._print_table(7)
    assert capsys.readouterr().out == "7\n"


def test_the_package_runs_as_a_program(in_shop):
    done = subprocess.run(
        [sys.executable, "-m", "korvo_duckdb.nlq", "ask", "Q", "--model", "nlq_cli_shop"],
        capture_output=True,
        text=True,
        cwd=in_shop,
    )
    assert done.returncode == 2
    assert done.stderr.strip().endswith("expected 'module:attribute', got 'nlq_cli_shop'")


def _ask_in_a_child(shop_dir, tmp_path, environment, *args):
    corpus = tmp_path / "corpus.json"
    corpus.write_text(json.dumps({"s": [{"id": "a", "question": "Who is old?", "file": "a.py"}]}))
    (tmp_path / "a.py").write_text("result = where(Person.age > 1).select(Person.name).to_dict()")
    env = {**os.environ, **environment, "PYTHONPATH": os.pathsep.join([str(shop_dir), *sys.path])}
    return subprocess.run(
        [sys.executable, "-m", "korvo_duckdb.nlq", "ask", "Who is over 26?", "--model",
         "nlq_cli_shop:model", "--generate-fn", "nlq_cli_shop:good", "--corpus", str(corpus),
         "--corpus-base-dir", str(tmp_path), "--retrieval-method", "embeddings", *args],
        capture_output=True, text=True, env=env, cwd=shop_dir, timeout=600,
    )  # fmt: skip


def test_an_embedding_model_the_cache_lacks_offline_is_one_error_line(shop_dir, tmp_path):
    done = _ask_in_a_child(
        shop_dir, tmp_path, {"HF_HUB_OFFLINE": "1", "HF_HOME": str(tmp_path / "empty-cache")}
    )
    errors = [line for line in done.stderr.splitlines() if line.startswith("error: ")]
    assert done.returncode == 2 and done.stdout == "", done.stderr
    assert errors == [done.stderr.splitlines()[-1]] and "Traceback" not in done.stderr
    assert "'all-MiniLM-L6-v2'" in errors[0]
    assert "HF_HUB_OFFLINE=1" in errors[0] and "--embedding-model <folder>" in errors[0]


@pytest.mark.pretrained_model
def test_a_cached_embedding_model_answers_with_the_hub_unreachable(shop_dir, tmp_path):
    load_sentence_model("all-MiniLM-L6-v2")  # into the hub's cache, where it is not yet
    # Port 9 refuses at once: a client that asked the hub first would retry for minutes.
    done = _ask_in_a_child(shop_dir, tmp_path, {"HF_ENDPOINT": "http://127.0.0.1:9"})
    assert done.returncode == 0, done.stderr
    answer = sorted((row["name"], row["age"]) for row in json.loads(done.stdout))
    assert answer == sorted((name, age) for name, age, _ in PEOPLE if age > 26)
