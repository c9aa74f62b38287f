"""A generate function over a local instruction-tuned language model.

`answer_question` and `ask --generate-fn` take any function from prompt text to
reply text; this one runs a chat model from the model hub on this machine with
`transformers` (installed with the `embeddings` extra), greedily, so the same
prompt gets the same reply (a retry that would repeat the reply it corrects is
sampled instead, from fixed seeds):

    python -m korvo_duckdb.nlq ask "Who earns the most in Sales?" \\
        --model examples.nlq.company:model --graphs examples.nlq.company:graphs \\
        --corpus examples/nlq/corpus.json --corpus-base-dir examples/nlq \\
        --generate-fn examples.nlq.local_llm:generate

The model is downloaded by name on first use into the hub's cache
(`~/.cache/huggingface`, or `HF_HOME`); a folder holding a saved model works as
a name too. `generate` uses `KORVO_LOCAL_LLM` when it is set, else
"HuggingFaceTB/SmolLM2-1.7B-Instruct" (about 3.4 GB; a CPU answers in tens of
seconds). `make_generate_fn("HuggingFaceTB/SmolLM2-135M-Instruct")` is the
smallest of its family: quick, and rarely right.
"""

from __future__ import annotations

import os
import re
from collections.abc import Callable
from typing import Any

from korvo_duckdb.nlq.pipeline import extract_code

DEFAULT_MODEL = "HuggingFaceTB/SmolLM2-1.7B-Instruct"

_LOADED: dict[tuple[str, int], Callable[[str], str]] = {}
_SAMPLED_RETRIES = 3
_OTHER_FENCE = re.compile(r"```(?!python\b)[A-Za-z]+\s*\n(.*?)(?:```|$)", re.DOTALL)


def fresh_reply(reply_with: Callable[[int | None], str], given: set[str]) -> str:
    """The greedy reply (seed None), or a sampled one where its code was given before.

    Greedy decoding answers a retry with the attempt it was told had failed, as
    the prompt holds that attempt: a retry that repeats itself is sampled
    instead, with fixed seeds, so that a run is still the same every time.
    Attempts are told apart by their code, as the pipeline tells them: the same
    code under new prose is the same attempt.
    """
    reply = reply_with(None)
    for seed in range(_SAMPLED_RETRIES):
        if attempt_of(reply) not in given:
            break
        reply = reply_with(seed)
    return reply


def attempt_of(reply: str) -> str:
    """What a reply attempts: its code as the pipeline takes it, or the inside of a
    fence of another language (a query written as SQL)."""
    other = _OTHER_FENCE.search(reply)
    return other.group(1).strip() if other else extract_code(reply)


def make_generate_fn(
    model_name: str = DEFAULT_MODEL, max_new_tokens: int = 320
) -> Callable[[str], str]:
    """A prompt-to-reply function over the chat model `model_name`, loaded once."""
    key = (model_name, max_new_tokens)
    if key in _LOADED:
        return _LOADED[key]
    import torch
    from transformers import AutoModelForCausalLM, AutoTokenizer

    tokenizer = AutoTokenizer.from_pretrained(model_name)
    # Eager attention computes a prompt's kept part exactly as a fresh read would, so
    # a reply does not depend on what was asked before (the fused kernel's sums differ
    # between the two by more than greedy decoding can ignore).
    language_model: Any = AutoModelForCausalLM.from_pretrained(
        model_name, attn_implementation="eager"
    )
    language_model.eval()

    # The attention state of the last prompt and reply, kept for the next call: a
    # retry repeats its first prompt, and questions about one model share the
    # instructions and the schema, so most of a prompt need not be read again.
    kept: dict[str, Any] = {}
    # The replies given to the prompts of the current question: its first prompt and the
    # retries over it (a retry's prompt is the first prompt with the failed attempt added).
    earlier: list[tuple[str, str]] = []

    def run(inputs: Any, seed: int | None) -> str:
        ids = inputs["input_ids"]
        cache = kept.pop("cache", None)
        if cache is not None:
            seen = kept["ids"][0]
            n = min(len(seen), ids.shape[1] - 1, cache.get_seq_length())
            shared = int((seen[:n] == ids[0, :n]).long().cumprod(0).sum())
            if shared:
                cache.crop(shared - cache.get_seq_length())
            else:
                cache = None
        decoding: dict[str, Any] = {"do_sample": False}
        if seed is not None:
            torch.manual_seed(seed)
            decoding = {"do_sample": True, "temperature": 0.7, "top_p": 0.95}
        output = language_model.generate(
            **inputs,
            cache=cache,
            max_new_tokens=max_new_tokens,
            pad_token_id=tokenizer.eos_token_id,
            return_dict_in_generate=True,
            **decoding,
        )
        kept["ids"], kept["cache"] = output.sequences, output.cache
        return tokenizer.decode(output.sequences[0, ids.shape[1] :], skip_special_tokens=True)

    def generate(prompt: str) -> str:
        messages = [{"role": "user", "content": prompt}]
        inputs = tokenizer.apply_chat_template(
            messages, add_generation_prompt=True, return_tensors="pt", return_dict=True
        )
        # A retry's prompt extends its question's first prompt; each retry adds only the
        # latest attempt, so every reply to a prompt over the same first prompt counts.
        firsts = [p for p, _ in earlier if prompt.startswith(p)]
        first = min(firsts, key=len) if firsts else prompt
        earlier[:] = [(p, r) for p, r in earlier if p.startswith(first)]
        given = {attempt_of(r) for _, r in earlier}
        reply = fresh_reply(lambda seed: run(inputs, seed), given)
        earlier.append((prompt, reply))
        return reply

    _LOADED[key] = generate
    return generate


def generate(prompt: str) -> str:
    """The reply of the model `KORVO_LOCAL_LLM` names (default: `DEFAULT_MODEL`)."""
    return make_generate_fn(os.environ.get("KORVO_LOCAL_LLM", DEFAULT_MODEL))(prompt)
