"""Loading the sentence-embedding model by hub name or from a folder.

The model hub's client retries an unreachable hub for minutes and then ends in
a traceback tens of lines long, even when the model is already in its cache.
So a name is first looked up in the cache alone, without the network; only a
model the cache lacks is downloaded, and a download that fails is one error
naming the model and the ways out.

sentence-transformers is imported at the first load: importing the package
never pays for it.
"""

from __future__ import annotations

import contextlib
import logging
import os
from collections.abc import Iterator
from typing import Any

__all__ = ["PretrainedModelUnavailable", "load_sentence_model"]

_OFFLINE_SETTINGS = ("HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE")
_TRUE_TEXTS = ("1", "true", "yes", "on")


class PretrainedModelUnavailable(RuntimeError):
    """The named model is neither in the hub's cache nor downloadable now.

    `model_name` is the name asked for and `cause` the hub client's failure in
    one line, for a caller that words the error for its own options.
    """

    def __init__(self, message: str, model_name: str, cause: str) -> None:
        super().__init__(message)
        self.model_name = model_name
        self.cause = cause


def _offline() -> bool:
    return any(
        os.environ.get(name, "").strip().lower() in _TRUE_TEXTS for name in _OFFLINE_SETTINGS
    )


def _one_line(err: BaseException) -> str:
    text = " ".join(str(err).split())
    return text if len(text) <= 300 else text[:297] + "..."


@contextlib.contextmanager
def _hub_client_quiet() -> Iterator[None]:
    """The hub client's retry lines held back: a failure is told once, by the error."""
    client_log = logging.getLogger("huggingface_hub")
    level = client_log.level
    client_log.setLevel(logging.ERROR)
    try:
        yield
    finally:
        client_log.setLevel(level)


def _sentence_transformer_class() -> Any:
    from sentence_transformers import SentenceTransformer

    return SentenceTransformer


def load_sentence_model(name_or_path: str, setting: str = "the embedding model") -> Any:
    """A sentence-embedding model: read from a folder, from the hub's cache, or downloaded.

    `setting` names where the caller chose the model (an option or argument),
    for the error that says how to choose another.
    """
    load = _sentence_transformer_class()
    if os.path.isdir(name_or_path):
        return load(name_or_path)
    try:
        return load(name_or_path, local_files_only=True)
    except (OSError, ValueError) as cached_err:
        if _offline():
            raise PretrainedModelUnavailable(
                f"{setting} {name_or_path!r} is not in the model hub's cache and the hub "
                "is off (HF_HUB_OFFLINE is set): download it once on a machine that "
                f"reaches the hub, or give {setting} as a folder holding a saved copy",
                name_or_path,
                "it is not in the hub's cache, and HF_HUB_OFFLINE is set",
            ) from cached_err
    try:
        with _hub_client_quiet():
            return load(name_or_path)
    except KeyboardInterrupt:
        raise
    except Exception as err:  # noqa: BLE001 - the hub client raises many kinds
        raise PretrainedModelUnavailable(
            f"{setting} {name_or_path!r} could not be loaded: it is not in the model "
            f"hub's cache and downloading it failed ({_one_line(err)}). Ways out: "
            "download it once where the hub is reachable (later runs read the cache, "
            "also with HF_HUB_OFFLINE=1), point HF_ENDPOINT at a mirror, or give "
            f"{setting} as a folder holding a saved copy",
            name_or_path,
            _one_line(err),
        ) from err
