"""The forecaster's steps against the plain loop that features the whole history
again at every step and has the model predict every row, historical ones too
(tests/forecast_reference.py), on the same connection and the same series;
the two forecasts must be equal.

The model is the test suite's k-nearest-neighbour stand-in (the foundation
model is not available here). Printed per step, for two history lengths: the
whole step, and the step less the time inside the learner's own function
(features, views, handing rows to the model, bookkeeping). The learner
predicts every row of the plain loop's step view, historical rows included,
and only the next-step rows of the forecaster's.

Run: .venv/bin/python bench/forecast_steps.py
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import tabfm_standin  # noqa: E402
from forecast_reference import ordered, refeaturing_forecast  # noqa: E402

from korvo_duckdb.model import Model  # noqa: E402
from korvo_duckdb.reasoners.predictive.predictive_forecast import TabICLForecaster  # noqa: E402

SERIES = 10
HISTORIES = (100, 400)
STEPS = 8
CONTEXT_ROWS = 400

_in_learner = [0.0]
_real_regress = tabfm_standin._regress


def _timed_regress(train_json, target, test_json, model, features, opts):
    start = time.perf_counter()
    try:
        return _real_regress(train_json, target, test_json, model, features, opts)
    finally:
        _in_learner[0] += time.perf_counter() - start


# Installed under the functions' names, so the registration picks it up.
tabfm_standin._regress = _timed_regress


def _sales(history: int) -> pd.DataFrame:
    rng = np.random.default_rng(0)
    frames = []
    for s in range(SERIES):
        days = pd.date_range("2023-01-01", periods=history, freq="D") + pd.Timedelta(days=s)
        season = 10 + 5 * np.sin(np.arange(history) * 2 * np.pi / 7)
        frames.append(
            pd.DataFrame(
                {
                    "store": f"s{s}",
                    "day": days.date,
                    "units": season + rng.normal(0, 1, history),
                    "price": rng.integers(1, 5, history).astype(float),
                }
            )
        )
    return pd.concat(frames, ignore_index=True)


def _timed(run) -> tuple[pd.DataFrame, float, float]:
    _in_learner[0] = 0.0
    start = time.perf_counter()
    result = run()
    total = time.perf_counter() - start
    return result, total, _in_learner[0]


def main() -> None:
    for history in HISTORIES:
        model = Model("bench")
        tabfm_standin.install_tabfm_standin(model)
        model.con.register("frame", _sales(history))
        model.con.execute("CREATE TABLE sales AS SELECT * FROM frame")
        model.con.unregister("frame")
        fc = TabICLForecaster(
            model, "sales", "units", "day", item_id_col="store", covariate_cols=["price"]
        )
        fc.forecast(1, context_rows=CONTEXT_ROWS)  # warm both paths' first-run costs
        refeaturing_forecast(fc, 1, context_rows=CONTEXT_ROWS)
        ref, ref_total, ref_learner = _timed(
            lambda fc=fc: refeaturing_forecast(fc, STEPS, context_rows=CONTEXT_ROWS)
        )
        mine, total, learner = _timed(lambda fc=fc: fc.forecast(STEPS, context_rows=CONTEXT_ROWS))
        pd.testing.assert_frame_equal(ordered(mine), ordered(ref))
        rows = SERIES * history
        print(
            f"{rows} rows, {STEPS} steps, context_rows={CONTEXT_ROWS} (answers equal):\n"
            f"  whole step       re-featuring {1000 * ref_total / STEPS:8.1f} ms   "
            f"incremental {1000 * total / STEPS:8.1f} ms   ratio {ref_total / total:6.2f}\n"
            f"  but the learner  re-featuring {1000 * (ref_total - ref_learner) / STEPS:8.1f} ms   "
            f"incremental {1000 * (total - learner) / STEPS:8.1f} ms   "
            f"ratio {(ref_total - ref_learner) / (total - learner):6.2f}"
        )
        model.con.close()


if __name__ == "__main__":
    main()
