"""A feature encoder for the prediction tests: a node's `x` as its only feature column."""

from __future__ import annotations

import numpy as np
import pandas as pd


class XFeature:
    """Feature encoder: the node's `x` as its only feature column; `hook` runs as it fits."""

    def __init__(self, hook=None) -> None:
        self.hook = hook

    def fit_transform(self, concept_name: str, df: pd.DataFrame) -> np.ndarray:
        if self.hook is not None:
            self.hook()
        return self.transform(concept_name, df)

    def transform(self, concept_name: str, df: pd.DataFrame) -> np.ndarray:
        return df[["x"]].to_numpy(dtype=float)
