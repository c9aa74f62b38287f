"""A generate function over the Anthropic Messages API.

`anthropic_generate_fn` returns the `generate_fn` that the question pipeline and
the agent take: one prompt text in, the model's reply text out. The client
library is imported only when the function is called, so the package imports
without it. A refusal and a reply cut off at the token cap raise
`AnthropicGenerationError` naming what happened, rather than handing the sandbox
an empty or half-written program.

>>> generate = anthropic_generate_fn(model="claude-sonnet-5")  # doctest: +SKIP
>>> generate("Reply with the word ok.")
'ok'
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

__all__ = ["AnthropicGenerationError", "anthropic_generate_fn"]

_MISSING_CLIENT = (
    "anthropic_generate_fn requires the 'anthropic' package. Install it with "
    "`pip install 'korvo_duckdb[llm]'` or `pip install anthropic`."
)


class AnthropicGenerationError(Exception):
    """The model refused, or its reply was cut off at the token cap."""

    def __init__(
        self,
        message: str,
        stop_reason: str | None = None,
        stop_details: Any = None,
        partial_text: str = "",
    ) -> None:
        super().__init__(message)
        self.stop_reason = stop_reason
        self.stop_details = stop_details
        self.partial_text = partial_text


def _reply_text(response: Any) -> str:
    return "".join(
        block.text for block in response.content if getattr(block, "type", None) == "text"
    )


def anthropic_generate_fn(
    model: str = "claude-sonnet-5", api_key: str | None = None, max_tokens: int = 8000
) -> Callable[[str], str]:
    """A generate function that sends each prompt as one user message to `model`."""
    try:
        import anthropic
    except ImportError as err:
        raise ImportError(_MISSING_CLIENT) from err
    client = anthropic.Anthropic(api_key=api_key) if api_key else anthropic.Anthropic()

    def _generate(prompt: str) -> str:
        response = client.messages.create(
            model=model, max_tokens=max_tokens, messages=[{"role": "user", "content": prompt}]
        )
        text = _reply_text(response)
        if response.stop_reason == "refusal":
            raise AnthropicGenerationError(
                "the model declined to answer this question",
                stop_reason=response.stop_reason,
                stop_details=getattr(response, "stop_details", None),
                partial_text=text,
            )
        if response.stop_reason == "max_tokens":
            raise AnthropicGenerationError(
                f"the generated query hit the {max_tokens}-token cap before it was complete "
                "-- try a higher max_tokens, or a simpler/narrower question",
                stop_reason=response.stop_reason,
                partial_text=text,
            )
        return text

    return _generate
