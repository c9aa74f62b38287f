"""The code blocks of README.md and bench/README.md run as written, and print what they show.

Every ```python block of a file runs in order in one namespace, as a reader
pasting them one after another into a fresh interpreter would; the first block
opens its own in-memory model. A ```text block right after a code block (blank
lines between at most) is that block's output: what the block prints must
match it, with "..." standing for any text (as in doctest) and runs of blank
space compared as one. A block that cannot run here (it needs an LLM key or a
GPU, say) carries a visible line just above it,

    *Not run by the README test: <why>.*

which this test reads and reports as a skip with that reason; every other
block runs.
"""

from __future__ import annotations

import contextlib
import doctest
import io
import re
import warnings
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DOCUMENTS = ("README.md", "bench/README.md")
NOT_RUN = re.compile(r"^\*Not run by the README test: (?P<why>.+?)\.?\*$")
FENCE = re.compile(r"^```(?P<lang>[\w-]*)\s*$")


@dataclass(frozen=True)
class Block:
    line: int  # of the opening fence, counted from 1
    code: str
    output: str | None
    not_run: str | None


def fenced(text: str) -> list[tuple[int, str, str, int]]:
    """(opening line, language, body, closing line) of every fenced block, in order."""
    lines = text.splitlines()
    found, index = [], 0
    while index < len(lines):
        opening = FENCE.match(lines[index])
        if opening is None:
            index += 1
            continue
        end = index + 1
        while end < len(lines) and lines[end].strip() != "```":
            end += 1
        if end == len(lines):
            raise AssertionError(f"the block at line {index + 1} is never closed")
        found.append((index + 1, opening["lang"], "\n".join(lines[index + 1 : end]), end + 1))
        index = end + 1
    return found


def python_blocks(text: str) -> list[Block]:
    lines = text.splitlines()
    fences = fenced(text)
    blocks = []
    for position, (line, lang, body, closing) in enumerate(fences):
        if lang != "python":
            continue
        output = None
        if position + 1 < len(fences):
            next_line, next_lang, next_body, _ = fences[position + 1]
            between = lines[closing : next_line - 1]
            if next_lang == "text" and not any(part.strip() for part in between):
                output = next_body
        above = next((lines[i] for i in range(line - 2, -1, -1) if lines[i].strip()), "")
        marker = NOT_RUN.match(above.strip())
        blocks.append(Block(line, body, output, marker["why"] if marker else None))
    return blocks


def matches(expected: str, printed: str) -> bool:
    checker = doctest.OutputChecker()
    flags = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
    return checker.check_output(expected.strip() + "\n", printed.strip() + "\n", flags)


def documents_with_blocks() -> list[str]:
    return [name for name in DOCUMENTS if (ROOT / name).exists()]


def test_block_reader_pairs_code_with_output_and_markers():
    text = (
        "*Not run by the README test: needs a key.*\n\n```python\nkey()\n```\n\n"
        "```python\nprint(1)\n```\n\n```text\n1\n```\n\n```sh\nmake\n```\n"
        "```python\nx = 1\n```\nprose\n```text\nnot an output\n```\n"
    )
    blocks = python_blocks(text)
    assert [(b.code, b.output, b.not_run) for b in blocks] == [
        ("key()", None, "needs a key"),
        ("print(1)", "1", None),
        ("x = 1", None, None),
    ]
    assert matches("LOADED ...\n a  b\n 1  2", "LOADED /x/y\na b\n1 2\n")
    assert not matches("a\nb", "a\nc")


@pytest.mark.parametrize("document", documents_with_blocks())
def test_code_blocks_run_and_print_what_they_show(document):
    blocks = python_blocks((ROOT / document).read_text())
    namespace: dict = {"__name__": "__readme__"}
    for block in blocks:
        if block.not_run is not None:
            continue
        printed = io.StringIO()
        try:
            with contextlib.redirect_stdout(printed), warnings.catch_warnings():
                exec(compile(block.code, f"{document}:{block.line}", "exec"), namespace)
        except Exception as error:
            raise AssertionError(
                f"{document}, the block at line {block.line} raised {error!r}"
            ) from error
        if block.output is not None:
            assert matches(block.output, printed.getvalue()), (
                f"{document}, the block at line {block.line} printed\n{printed.getvalue()}\n"
                f"where the README shows\n{block.output}"
            )


def marked_not_run() -> list:
    return [
        pytest.param(block, id=f"{document}:{block.line}")
        for document in documents_with_blocks()
        for block in python_blocks((ROOT / document).read_text())
        if block.not_run is not None
    ]


@pytest.mark.parametrize("block", marked_not_run())
def test_blocks_marked_not_run(block):
    """Reported, each with the reason its marker gives, rather than left out unseen."""
    compile(block.code, f"line {block.line}", "exec")  # still valid Python
    pytest.skip(f"not run here: {block.not_run}")
