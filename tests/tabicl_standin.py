"""A stand-in for the optional `tabicl` package, for tests only.

It is NOT TabICL: the real package needs pretrained weights fetched at run time,
which tests cannot do. It offers the names the library calls, with the call
shapes it relies on, over plain least squares:

- `TabICLClassifier` / `TabICLRegressor(random_state=)`: `fit(X, y)` fits one
  linear model (per class, on the class's 0/1 indicator, for the classifier);
  `classes_` holds the classes in `np.unique` order;
- `tabicl.shap.get_shap_values(estimator, X, attribute_names=)`: the exact
  Shapley values of such a linear model, coef * (x - training mean), shaped
  [rows, features] or [rows, features, classes];
- `FinetunedTabICLClassifier` / `FinetunedTabICLRegressor(**settings)`:
  `fit(X, y, X_val=, y_val=, output_dir=)` records what it was given.

Every call is recorded on the `Calls` that `install_tabicl_standin` returns.
"""

from __future__ import annotations

import sys
import types
from dataclasses import dataclass, field
from typing import Any

import numpy as np


@dataclass
class Calls:
    fits: list[dict[str, Any]] = field(default_factory=list)
    shap: list[dict[str, Any]] = field(default_factory=list)
    finetunes: list[Any] = field(default_factory=list)


def _least_squares(x: np.ndarray, y: np.ndarray) -> np.ndarray:
    design = np.column_stack([x, np.ones(len(x))])
    return np.linalg.lstsq(design, y, rcond=None)[0][:-1]


def install_tabicl_standin(monkeypatch: Any) -> Calls:
    """Make `import tabicl` and `import tabicl.shap` find the stand-in for one test."""
    calls = Calls()

    class _Linear:
        def __init__(self, random_state: int = 0) -> None:
            self.random_state = random_state

        def fit(self, x: np.ndarray, y: np.ndarray) -> _Linear:
            calls.fits.append({"estimator": self, "X": x.copy(), "y": np.asarray(y).copy()})
            self.mean_ = x.mean(axis=0)
            self._fit(x, np.asarray(y))
            return self

    class TabICLRegressor(_Linear):
        def _fit(self, x: np.ndarray, y: np.ndarray) -> None:
            self.coef_ = _least_squares(x, y.astype(float))

    class TabICLClassifier(_Linear):
        def _fit(self, x: np.ndarray, y: np.ndarray) -> None:
            self.classes_ = np.unique(y)
            self.coef_ = np.stack(
                [_least_squares(x, (y == c).astype(float)) for c in self.classes_], axis=1
            )

    def get_shap_values(estimator: Any, x: np.ndarray, attribute_names: Any = None) -> Any:
        centred = x - estimator.mean_
        if estimator.coef_.ndim == 1:
            values = centred * estimator.coef_
        else:
            values = centred[:, :, None] * estimator.coef_[None, :, :]
        calls.shap.append(
            {
                "estimator": estimator,
                "X": x.copy(),
                "names": list(attribute_names),
                "values": values,
            }
        )
        return types.SimpleNamespace(values=values)

    class _Finetuned:
        def __init__(self, **settings: Any) -> None:
            self.settings = settings
            calls.finetunes.append(self)

        def fit(self, x: Any, y: Any, X_val: Any = None, y_val: Any = None, output_dir: Any = None):  # noqa: N803
            self.fit_args = {
                "X": x,
                "y": y,
                "X_val": X_val,
                "y_val": y_val,
                "output_dir": output_dir,
            }
            return self

    class FinetunedTabICLClassifier(_Finetuned):
        pass

    class FinetunedTabICLRegressor(_Finetuned):
        pass

    package = types.ModuleType("tabicl")
    shap = types.ModuleType("tabicl.shap")
    shap.get_shap_values = get_shap_values
    package.shap = shap
    for cls in (
        TabICLClassifier,
        TabICLRegressor,
        FinetunedTabICLClassifier,
        FinetunedTabICLRegressor,
    ):
        setattr(package, cls.__name__, cls)
    monkeypatch.setitem(sys.modules, "tabicl", package)
    monkeypatch.setitem(sys.modules, "tabicl.shap", shap)
    return calls


def hide_tabicl(monkeypatch: Any) -> None:
    """Make every `import tabicl...` fail with ImportError for one test."""
    monkeypatch.setitem(sys.modules, "tabicl", None)
    monkeypatch.setitem(sys.modules, "tabicl.shap", None)
