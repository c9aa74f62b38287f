"""One natural-language question answered by generated Korvo code.

`answer_question` writes a prompt from the model's schema, a few examples from a
corpus and the earlier turns of a conversation; asks the caller's `generate_fn`
(the LLM: one prompt text in, one reply text out) for code; takes the code out
of the reply; and has the sandbox validate and run it, in this process or in an
isolated child on a read-only connection. A failed attempt's error goes back to
the generator in a corrective prompt until an attempt runs or the retries end.

>>> answer = answer_question(model, "How many people are there?", my_llm)  # doctest: +SKIP
>>> answer.result, answer.attempts
([{'count': 3}], 1)
"""

from __future__ import annotations

import os
import re
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import Any

from korvo_duckdb.nlq.corpus import select_few_shot_examples
from korvo_duckdb.nlq.error_translation import translate_error
from korvo_duckdb.nlq.language_examples import schema_examples
from korvo_duckdb.nlq.sandbox import (
    GeneratedCodeSyntaxError,
    IsolatedRunUnavailable,
    SandboxViolation,
    check_isolated_database,
    execute_korvo_code,
    execute_korvo_code_isolated,
)
from korvo_duckdb.nlq.schema import serialize_model_schema
from korvo_duckdb.nlq.unmatched_values import unmatched_value_note

__all__ = ["NLQGenerationError", "NLQResult", "answer_question", "build_prompt", "extract_code"]


@dataclass
class NLQResult:
    """The answer of a successful call: the code that ran and what it bound to `result`."""

    question: str
    code: str
    result: Any
    attempts: int
    examples_used: list = field(default_factory=list)


class NLQGenerationError(Exception):
    """No attempt produced code that validated and ran; carries the last code and error."""

    def __init__(self, message: str, last_code: str = "", last_error: str = "") -> None:
        super().__init__(message)
        self.last_code = last_code
        self.last_error = last_error


_SYSTEM_INSTRUCTIONS = (
    "You translate a natural-language question into Korvo query code that answers it, "
    "against the exact schema given below.\n"
    "\n"
    "Rules for the code you write:\n"
    "- Write no `import` statement. Every name you need is already defined: every concept "
    "listed in the schema, plus the query-building functions used in the examples (select, "
    "where, count, sum, per, top, desc, asc, and so on). An import makes the answer rejected.\n"
    "- Refer to concepts and to their properties and relationships exactly as the schema "
    "names them (for example `Nation.name`, `Customer.nation`); invent no name that is not "
    "listed.\n"
    "- The code is read-only: never call `.define(`, `.require(`, `.new(` or anything else "
    "that would create or modify data; your task is to answer a question about existing "
    "data, not to change it.\n"
    "- End the code by assigning the final, materialised answer to a variable named "
    "`result`, by calling `.to_dict()` on the query's last step, as in "
    "`result = select(...).where(...).to_dict()`; a query object on its own, with nothing "
    "assigned to `result`, produces no answer.\n"
    "- Output only the code, nothing else.\n"
)

_CODE_FENCE_RE = re.compile(r"```(?:python)?\s*\n(.*?)```", re.DOTALL)
_CODE_FENCE_OPENING_RE = re.compile(r"```(?:python)?\s*\n")

_EXAMPLES_NOTE = (
    "(These examples show the query-building style and the .to_dict()/.to_df() "
    "materialisation step.{imports})\n"
)
_EXAMPLES_IMPORTS_NOTE = (
    " Some still contain `import` statements of their own: do not copy those; every name "
    "is already in scope."
)
_IMPORT_LINE_RE = re.compile(r"^\s*(?:import|from)\s+\S", re.MULTILINE)
_LANGUAGE_HEADER = "\n# How Korvo code looks, written over the schema above\n"
_LANGUAGE_NOTE = (
    "(Short complete programs over this schema, to show the language; they are not "
    'answers to your question, and their values ("Example", 100) are made up. The forms '
    "nearest your question come last. Write Korvo like them, not SQL, with the concepts, "
    "members and values your question names, and keep every condition it states.)\n"
)
_HISTORY_NOTE = (
    "(These are your own previous questions in this same conversation, each with the code "
    'that answered it. A follow-up such as "now show only the top 3" refers back to the '
    "most recent of them: reuse its query shape rather than starting over.)\n"
)
_REJECTED_PREFIX = "Rejected by the safety validator (this code will never be allowed to run): "
_SYNTAX_PREFIX = "SyntaxError: the code is not valid Python: "
_REPEATED = (
    "This is the same code as an earlier attempt, which failed with the error below; it was "
    "not run again. Write different code.\n"
)


def _entry_text(entry: dict) -> str:
    return f"\nQuestion: {entry['question']}\n```python\n{entry['code']}\n```\n"


def build_prompt(
    question: str,
    schema_text: str,
    examples: list,
    history: list | None = None,
    *,
    language_examples: list | None = None,
) -> str:
    """The first prompt: instructions, schema, examples, prior turns and the question.

    Without examples, `language_examples` (programs over the same schema, see
    `schema_examples`) show what Korvo code looks like in their place.
    """
    pieces = [_SYSTEM_INSTRUCTIONS, "\n# Schema\n", schema_text]
    if examples:
        imports = any(_IMPORT_LINE_RE.search(str(example["code"])) for example in examples)
        note = _EXAMPLES_NOTE.format(imports=_EXAMPLES_IMPORTS_NOTE if imports else "")
        pieces += ["\n# Example question/code pairs from this domain\n", note]
        pieces += [_entry_text(example) for example in examples]
    elif language_examples:
        pieces += [_LANGUAGE_HEADER, _LANGUAGE_NOTE]
        pieces += [_entry_text(example) for example in language_examples]
    if history:
        pieces += ["\n# Prior turns in this conversation\n", _HISTORY_NOTE]
        pieces += [_entry_text(turn) for turn in history]
    pieces += ["\n# Your question\n\n", question, "\n\n# Your code\n"]
    return "".join(pieces)


def build_retry_prompt(original_prompt: str, previous_code: str, error: str) -> str:
    """The corrective prompt: the first prompt plus one failed attempt and its error."""
    return (
        f"{original_prompt}\n# Your previous attempt\n```python\n{previous_code}\n```\n\n"
        f"# That attempt failed\n{error}\n\n"
        "Write a corrected version. Output only the corrected code.\n"
    )


def extract_code(text: str) -> str:
    """The code of an LLM's reply: its first fenced block, else what follows an
    opening fence never closed (a small model often stops early), else the whole
    reply."""
    match = _CODE_FENCE_RE.search(text)
    if match:
        return match.group(1).strip()
    opened = _CODE_FENCE_OPENING_RE.search(text)
    return (text[opened.end() :] if opened else text).strip()


def _refuse_unfit_corpus(corpus: Any) -> None:
    """A corpus is the loaded mapping of suites to examples; its file's path is refused
    here, by name, rather than deep inside the example ranking."""
    if corpus is None or isinstance(corpus, Mapping):
        return
    if isinstance(corpus, (str, os.PathLike)):
        raise TypeError(
            f"answer_question(corpus={corpus!r}): corpus takes the loaded corpus (a dict of "
            "suites to examples), not the path of its file. Load it first: "
            f"corpus=load_corpus({os.fspath(corpus)!r}) (from korvo_duckdb.nlq import load_corpus)."
        )
    raise TypeError(
        f"answer_question(corpus=...): corpus takes the loaded corpus (a dict of suites to "
        f"examples, as load_corpus(path) returns it), not a {type(corpus).__name__}."
    )


def answer_question(
    model: Any,
    question: str,
    generate_fn: Callable[[str], str],
    corpus: dict | None = None,
    base_dir: str | None = None,
    k_examples: int = 6,
    suites: list | None = None,
    retrieval_method: str = "lexical",
    embedding_model: str = "all-MiniLM-L6-v2",
    max_retries: int = 2,
    timeout_seconds: float | None = None,
    db_path: str | None = None,
    rebuild_model_fn: Callable[[Any], Any] | None = None,
    graphs: dict | None = None,
    rebuild_graphs_fn: Callable[[Any], Any] | None = None,
    history: list | None = None,
    retrieval_question: str | None = None,
    schema_fn: Callable[..., str] | None = None,
    prompt_fn: Callable[..., str] | None = None,
    show_values: bool = False,
) -> NLQResult:
    """Answer `question` about `model` with code from `generate_fn`, retrying on failure.

    An empty answer whose code compares a text property with a value no entity has goes
    back while attempts remain; with `show_values`, the note lists values the property
    has (values of the data then reach `generate_fn`, which they otherwise never do).
    """
    _refuse_unfit_corpus(corpus)
    schema_text = (schema_fn or serialize_model_schema)(model, graphs=graphs)
    examples: list = []
    if corpus:
        examples = select_few_shot_examples(
            corpus,
            base_dir,
            question=retrieval_question if retrieval_question is not None else question,
            k=k_examples,
            suites=suites,
            method=retrieval_method,
            embedding_model=embedding_model,
            known_concepts=list(model._concepts),
        )
    if prompt_fn is not None:
        first_prompt = prompt_fn(question, schema_text, examples, history=history)
    else:
        asked = retrieval_question if retrieval_question is not None else question
        shown = None if examples else schema_examples(model, graphs, question=asked)
        first_prompt = build_prompt(
            question, schema_text, examples, history=history, language_examples=shown
        )
    isolated = db_path is not None and rebuild_model_fn is not None
    if isolated and db_path is not None:
        # A database the isolated child cannot open is refused once, before any
        # attempt: no corrected code could open it.
        check_isolated_database(db_path)
    code, last_error = "", ""
    failed: dict[str, str] = {}  # the code of each failed attempt, and its error
    # An empty answer whose code compares with a text value that the data never has is
    # most likely a misspelt value: it is sent back while attempts remain, and is the
    # answer if no later attempt gives one (or one repeats its code).
    empty: dict[str, NLQResult] = {}
    for attempt in range(max_retries + 1):
        request = (
            first_prompt if attempt == 0 else build_retry_prompt(first_prompt, code, last_error)
        )
        try:
            reply = generate_fn(request)
        except Exception as err:  # noqa: BLE001 - a failed generation is a failed attempt
            last_error = translate_error(err, model)
            continue
        code = extract_code(reply)
        if code in empty:
            return empty[code]
        if code in failed:
            # Running it again would only fail again, at the cost of a run.
            last_error = _REPEATED + failed[code]
            continue
        try:
            options: dict[str, Any] = {}
            if timeout_seconds is not None:
                options["timeout_seconds"] = timeout_seconds
            if isolated:
                if rebuild_graphs_fn is not None:
                    options["rebuild_graphs_fn"] = rebuild_graphs_fn
                value = execute_korvo_code_isolated(db_path, rebuild_model_fn, code, **options)
            else:
                value = execute_korvo_code(model, code, graphs=graphs, **options)
        except GeneratedCodeSyntaxError as err:
            last_error = failed[code] = _SYNTAX_PREFIX + str(err)
            continue
        except SandboxViolation as err:
            last_error = failed[code] = _REJECTED_PREFIX + str(err)
            continue
        except IsolatedRunUnavailable:
            raise
        except Exception as err:  # noqa: BLE001 - every failure feeds the next attempt
            last_error = failed[code] = translate_error(err, model, code)
            continue
        answer = NLQResult(question, code, value, attempt + 1, examples)
        note = (
            unmatched_value_note(model, code, value, show_values=show_values)
            if attempt < max_retries
            else None
        )
        if note is None:
            return answer
        empty[code], last_error = answer, note
    if empty:
        return next(iter(empty.values()))
    raise NLQGenerationError(
        f"Could not produce a valid, executable query for {max_retries + 1} attempt(s). "
        f"Last error: {last_error}",
        last_code=code,
        last_error=last_error,
    )
