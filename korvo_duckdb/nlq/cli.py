"""The `ask` command: one natural-language question against a user's model.

    python -m korvo_duckdb.nlq ask "How many orders shipped late?" --model shop.models:model

The user's own code builds the model (and, where wanted, graphs, a generate
function and the rebuild functions of isolated execution); the command names
them as "module:attribute" references. The answer goes to standard output as
JSON or as a table, diagnostics to standard error, and the exit status is 0
when answered, 1 when no attempt produced code that ran (or the answer printed
to more than the output cap, and was cut, saying so), 2 for bad arguments.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib
import sys
from typing import Any

from korvo_duckdb.nlq.answer_output import DEFAULT_OUTPUT_CHARACTERS, CappedOutput, write_json
from korvo_duckdb.nlq.corpus import load_corpus
from korvo_duckdb.nlq.pipeline import NLQGenerationError, answer_question
from korvo_duckdb.nlq.sandbox import IsolatedRunUnavailable, isolated_database_of
from korvo_duckdb.pretrained_models import PretrainedModelUnavailable

__all__ = ["build_arg_parser", "main"]


def _resolve(spec: str) -> Any:
    """The object a "module:attribute" reference names.

    A module in the current working directory is found, but only while it is
    imported: the search path is restored afterwards, so that files there do not
    shadow other modules for the rest of the process.
    """
    if ":" not in spec:
        raise ValueError(f"expected 'module:attribute', got {spec!r}")
    module_name, attr = spec.rsplit(":", 1)
    added = "" not in sys.path and "." not in sys.path
    if added:
        sys.path.insert(0, "")
    try:
        module = importlib.import_module(module_name)
    except ImportError as err:
        raise ValueError(f"could not import module {module_name!r}: {err}") from err
    finally:
        if added and "" in sys.path:
            sys.path.remove("")
    try:
        return getattr(module, attr)
    except AttributeError as err:
        raise ValueError(f"module {module_name!r} has no attribute {attr!r}") from err


def _resolve_callable(option: str, spec: str) -> Any:
    """The function a "module:attribute" reference of `option` names; a name of
    anything else is refused before the first question is asked."""
    found = _resolve(spec)
    if not callable(found):
        raise TypeError(
            f"{option} {spec!r} is not callable (it is {type(found).__name__}): name a "
            "function, as module:function"
        )
    return found


def build_arg_parser() -> argparse.ArgumentParser:
    """The parser of `python -m korvo_duckdb.nlq`, new on every call."""
    parser = argparse.ArgumentParser(
        prog="python -m korvo_duckdb.nlq",
        description="Answer a natural-language question against a drev Model.",
    )
    commands = parser.add_subparsers(dest="command", required=True)
    ask = commands.add_parser("ask", help="Answer a natural-language question.")
    ask.add_argument("question", help="The natural-language question to answer.")
    ask.add_argument(
        "--model",
        required=True,
        metavar="MODULE:ATTR",
        help="module:attribute resolving to your drev Model instance.",
    )
    ask.add_argument(
        "--generate-fn",
        metavar="MODULE:ATTR",
        help="module:attribute resolving to a custom str->str generate_fn. Defaults to the "
        "built-in Anthropic adapter (reads ANTHROPIC_API_KEY from the environment) if omitted.",
    )
    ask.add_argument(
        "--llm-model",
        default="claude-sonnet-5",
        help="Model name for the built-in Anthropic adapter (ignored if --generate-fn is "
        "given). Default: claude-sonnet-5.",
    )
    ask.add_argument(
        "--corpus",
        metavar="PATH",
        help="Path to a few-shot corpus JSON file, e.g. examples/nlq/corpus.json.",
    )
    ask.add_argument(
        "--corpus-base-dir",
        metavar="PATH",
        help="Directory each corpus entry's source path is relative to (required if "
        "--corpus is given -- never guessed, since a wrong guess would silently ground the "
        "prompt in the wrong files).",
    )
    ask.add_argument(
        "--suites",
        metavar="A,B,C",
        help="Comma-separated corpus suites to restrict examples to, e.g. tpch,ldbc.",
    )
    ask.add_argument(
        "--k-examples",
        type=int,
        default=6,
        help="Number of few-shot examples to include. Default: 6.",
    )
    ask.add_argument("--retrieval-method", default="lexical", choices=["lexical", "embeddings"])
    ask.add_argument(
        "--embedding-model",
        default="all-MiniLM-L6-v2",
        help="A sentence-transformers model: a hub name, downloaded into the hub's cache "
        "on first use, or the folder of a saved model. Only used with --retrieval-method "
        "embeddings.",
    )
    ask.add_argument(
        "--max-retries",
        type=int,
        default=2,
        help="Corrective retries after a failed attempt. Default: 2.",
    )
    ask.add_argument(
        "--timeout-seconds",
        type=float,
        help="Execution timeout. Default: 30s in either mode (in-process is a best-effort "
        "signal-based alarm; --db-path mode is a hard subprocess kill).",
    )
    ask.add_argument(
        "--db-path",
        metavar="PATH",
        help="Enable subprocess-isolated execution (see the user guide's own section on "
        "this): path to the Model's on-disk database file. Requires --rebuild-model-fn too. "
        "Given --rebuild-model-fn alone, the model's own file is used when the child can open "
        "it beside the model (no writer holds it). Only this mode caps the run's memory as a "
        "whole; in process, the sizes the sandbox can see and a sampled budget bound it.",
    )
    ask.add_argument(
        "--rebuild-model-fn",
        metavar="MODULE:ATTR",
        help="module:attribute resolving to a rebuild_model_fn (a plain module-level "
        "function: connection -> Model). Required together with --db-path.",
    )
    ask.add_argument(
        "--graphs",
        metavar="MODULE:ATTR",
        help="module:attribute resolving to an already-built {name: Graph} dict to make "
        "available to generated code.",
    )
    ask.add_argument(
        "--rebuild-graphs-fn",
        metavar="MODULE:ATTR",
        help="module:attribute resolving to a rebuild_graphs_fn (Model -> {name: Graph}), "
        "used instead of --graphs when --db-path is also given (a Graph built in this "
        "process can't be reused inside the isolated child process).",
    )
    ask.add_argument(
        "--format",
        default="json",
        choices=["json", "table"],
        help="Output format for the result. Default: json.",
    )
    ask.add_argument(
        "--show-code",
        action="store_true",
        help="Also print the generated Korvo code (to stderr) before the result.",
    )
    return parser


def _print_table(rows: Any, out: CappedOutput | None = None) -> None:
    """Rows of a `to_dict()` answer as a plain, column-aligned table, written to `out`
    (default: standard output, capped)."""
    if out is None:
        out = CappedOutput(sys.stdout, DEFAULT_OUTPUT_CHARACTERS)

    def line(text: str) -> None:
        out.write(text + "\n")

    if rows is None or (isinstance(rows, (list, tuple)) and not rows):
        line("(no rows)")
        return
    # Anything but a sequence of mappings (a number, a frame) prints as it is.
    if not isinstance(rows, (list, tuple)) or not hasattr(rows[0], "keys"):
        line(str(rows)[: out.cap + 1])
        return
    first = rows[0]
    columns = list(first.keys())

    def cell(row: Any, column: Any) -> str:
        # A cell wider than the whole output could never be printed in full.
        return str(row.get(column, ""))[: out.cap + 1] if hasattr(row, "get") else ""

    widths = [max([len(str(c))] + [len(cell(row, c)) for row in rows]) for c in columns]
    line("  ".join(str(c).ljust(w) for c, w in zip(columns, widths, strict=True)))
    line("  ".join("-" * w for w in widths))
    for row in rows:
        line("  ".join(cell(row, c).ljust(w) for c, w in zip(columns, widths, strict=True)))
        if out.cut:
            return


def _embeddings_available() -> bool:
    try:
        import sentence_transformers  # noqa: F401
    except ImportError:
        return False
    return True


def _error(text: str) -> None:
    print(f"error: {text}", file=sys.stderr)


def main(argv: list[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    args = build_arg_parser().parse_args(argv)
    # What the library reports while the model loads and the question is answered
    # (the engine's load line, warnings) is diagnostics: standard output carries
    # the answer alone, so that it can be piped.
    with contextlib.redirect_stdout(sys.stderr):
        answer = _answer(args)
    if isinstance(answer, int):
        return answer
    if args.show_code:
        print(f"# attempts: {answer.attempts}", file=sys.stderr)
        print(answer.code, file=sys.stderr)
    out = CappedOutput(sys.stdout, DEFAULT_OUTPUT_CHARACTERS)
    if args.format == "table":
        _print_table(answer.result, out)
    elif write_json(answer.result, out):
        out.write("\n")
    if out.cut:
        print(file=sys.stdout)
        _error(
            f"the answer was cut after {out.cap} characters: it prints to more than that. "
            "Ask for fewer rows or smaller values, or take the answer from "
            "answer_question in Python"
        )
        return 1
    return 0


def _answer(args: argparse.Namespace) -> Any:
    """The answer of the parsed command, or the exit status that ends it."""
    try:
        model = _resolve(args.model)
    except ValueError as err:
        _error(f"could not resolve --model {args.model!r}: {err}")
        return 2
    if args.generate_fn:
        try:
            generate_fn = _resolve_callable("--generate-fn", args.generate_fn)
        except ValueError as err:
            _error(f"could not resolve --generate-fn {args.generate_fn!r}: {err}")
            return 2
        except TypeError as err:
            _error(str(err))
            return 2
    else:
        try:
            from korvo_duckdb.nlq.llm import anthropic_generate_fn

            generate_fn = anthropic_generate_fn(model=args.llm_model)
        except ImportError as err:
            _error(str(err))
            return 2
    corpus = None
    if args.corpus:
        if not args.corpus_base_dir:
            _error("--corpus-base-dir is required when --corpus is given")
            return 2
        corpus = load_corpus(args.corpus)
    suites = args.suites.split(",") if args.suites else None
    try:
        rebuild_model_fn, rebuild_graphs_fn = (
            _resolve_callable(option, spec) if spec else None
            for option, spec in (
                ("--rebuild-model-fn", args.rebuild_model_fn),
                ("--rebuild-graphs-fn", args.rebuild_graphs_fn),
            )
        )
        graphs = _resolve(args.graphs) if args.graphs else None
    except (ValueError, TypeError) as err:
        _error(str(err))
        return 2
    if args.db_path and not rebuild_model_fn:
        _error("--rebuild-model-fn is required when --db-path is given")
        return 2
    db_path = args.db_path
    if not db_path and rebuild_model_fn:
        # Isolated by default where it can be: the only mode that caps memory hard.
        db_path = isolated_database_of(model)
    retrieval_method = args.retrieval_method
    if corpus and retrieval_method == "embeddings" and not _embeddings_available():
        print(
            "warning: --retrieval-method embeddings needs the 'sentence-transformers' "
            "package, which is not installed; choosing examples by shared words instead "
            "(pip install 'korvo_duckdb[embeddings]' to rank by embeddings)",
            file=sys.stderr,
        )
        retrieval_method = "lexical"
    try:
        answer = answer_question(
            model,
            args.question,
            generate_fn,
            corpus=corpus,
            base_dir=args.corpus_base_dir,
            k_examples=args.k_examples,
            suites=suites,
            retrieval_method=retrieval_method,
            embedding_model=args.embedding_model,
            max_retries=args.max_retries,
            timeout_seconds=args.timeout_seconds,
            db_path=db_path,
            rebuild_model_fn=rebuild_model_fn,
            graphs=graphs,
            rebuild_graphs_fn=rebuild_graphs_fn,
        )
    except IsolatedRunUnavailable as err:
        _error(str(err))
        return 2
    except PretrainedModelUnavailable as err:
        _error(
            f"--retrieval-method embeddings: the embedding model {err.model_name!r} could not "
            f"be loaded ({err.cause}). With the model in the hub's cache, HF_HUB_OFFLINE=1 "
            "reads it without the hub; --embedding-model <folder> reads a saved copy; "
            "--retrieval-method lexical needs no model"
        )
        return 2
    except NLQGenerationError as err:
        _error(str(err))
        if err.last_code:
            print("--- last generated code ---", file=sys.stderr)
            print(err.last_code, file=sys.stderr)
        return 1
    return answer
