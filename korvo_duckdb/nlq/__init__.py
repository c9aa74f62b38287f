"""The natural-language front end: questions answered by generated, sandboxed Korvo code.

The root package never imports this one; import it explicitly. The agent
(`korvo_duckdb.nlq.agent`), the Anthropic adapter (`korvo_duckdb.nlq.llm`) and
the command line (`python -m korvo_duckdb.nlq ask ...`) are reached through
their own modules.

>>> from korvo_duckdb.nlq import answer_question  # doctest: +SKIP
"""

from korvo_duckdb.nlq.corpus import load_corpus, select_few_shot_examples
from korvo_duckdb.nlq.pipeline import NLQGenerationError, NLQResult, answer_question, build_prompt
from korvo_duckdb.nlq.sandbox import (
    SandboxExecutionError,
    SandboxViolation,
    execute_korvo_code,
    execute_korvo_code_isolated,
    validate_generated_code,
)
from korvo_duckdb.nlq.schema import serialize_model_schema

__all__ = [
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
