"""One question end to end through a real language model run on this machine.

The smallest instruction-tuned chat model of the example generate function,
loaded by name from the model hub, answers a question about the company model
with the shipped corpus. What is checked is the road (the prompt it was given,
the code taken from its reply, the sandbox's verdict, and an answer or an error
carrying every attempt), not whether so small a model is right.
"""

from __future__ import annotations

import importlib.util
from pathlib import Path

import pytest
import torch

from korvo_duckdb.nlq import NLQGenerationError, NLQResult, answer_question, load_corpus
from korvo_duckdb.nlq.pipeline import extract_code

pytestmark = pytest.mark.pretrained_model

EXAMPLES = Path(__file__).resolve().parent.parent / "examples" / "nlq"
SMALLEST = "HuggingFaceTB/SmolLM2-135M-Instruct"


def _example(name: str):
    spec = importlib.util.spec_from_file_location(f"example_{name}", EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def language_model():
    # Two threads: on a machine shared with other test workers, torch's one-a-core
    # default spends more time waiting on the others than computing.
    threads = torch.get_num_threads()
    torch.set_num_threads(min(threads, 2))
    try:
        yield _load_smallest()
    finally:
        torch.set_num_threads(threads)


def _load_smallest():
    try:
        return _example("local_llm").make_generate_fn(SMALLEST, max_new_tokens=96)
    except ImportError as error:
        pytest.fail(
            f"this test needs transformers: pip install 'korvo_duckdb[embeddings]' [{error}]"
        )
    except Exception as error:  # noqa: BLE001 - a model that cannot load is set-up advice
        pytest.fail(
            f"could not load {SMALLEST!r} from the model hub ({type(error).__name__}: {error}). "
            "Set HF_ENDPOINT to reach a hub, keep this machine's HF_HUB_* variables, or point "
            "HF_HOME at a cache that holds it; offline, deselect with -m 'not pretrained_model'."
        )


def test_a_question_through_a_local_model_takes_the_whole_road(language_model):
    company = _example("company")
    model = company.build_company_model()
    exchanges: list[tuple[str, str]] = []

    def recorded(prompt: str) -> str:
        reply = language_model(prompt)
        exchanges.append((prompt, reply))
        return reply

    corpus = load_corpus(str(EXAMPLES / "corpus.json"))
    try:
        outcome = answer_question(
            model,
            "Which employees are older than 60?",
            recorded,
            corpus=corpus,
            base_dir=str(EXAMPLES),
            k_examples=3,
            max_retries=1,
            timeout_seconds=30,
        )
    except NLQGenerationError as error:
        outcome = error

    first_prompt = exchanges[0][0]
    assert "Concept Employee  (identity: id)" in first_prompt
    assert "# Example question/code pairs from this domain" in first_prompt
    assert first_prompt.endswith("Which employees are older than 60?\n\n# Your code\n")
    if isinstance(outcome, NLQResult):
        assert outcome.code == extract_code(exchanges[-1][1])
        assert outcome.attempts == len(exchanges) and len(outcome.examples_used) == 3
        assert isinstance(outcome.result, list)
    else:
        assert len(exchanges) == 2 and outcome.last_error
        assert outcome.last_code == extract_code(exchanges[-1][1])
        assert "# That attempt failed" in exchanges[1][0]
        assert str(outcome).startswith(
            "Could not produce a valid, executable query for 2 attempt(s). Last error: "
        )
