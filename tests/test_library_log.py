"""What the libraries driven by a call say goes to the "korvo_duckdb" logger, not the console.

The lines the reports are made of stay on standard output as they are; an
export's exporter and quantiser chatter, and warnings raised inside them,
are kept at DEBUG on the library's logger, and the root logger is left as
the user configured it (or did not).
"""

from __future__ import annotations

import contextlib
import json
import logging
import os
import subprocess
import sys
import threading
import warnings

import pytest

from korvo_duckdb.library_log import third_party_output_logged
from korvo_duckdb.reasoners.graph.graph import Graph
from korvo_duckdb.types import Boolean


class Recorder(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.records: list = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)


@pytest.fixture
def library_records():
    """What reaches the library's logger, at any level."""
    logger = logging.getLogger("korvo_duckdb")
    recorder, level = Recorder(), logger.level
    logger.addHandler(recorder)
    logger.setLevel(logging.DEBUG)
    yield recorder.records
    logger.removeHandler(recorder)
    logger.setLevel(level)


@contextlib.contextmanager
def unconfigured_root():
    """The root logger as a program that never configured logging has it."""
    root = logging.getLogger()
    handlers = root.handlers[:]
    root.handlers = []
    try:
        yield root
    finally:
        root.handlers = handlers


@pytest.mark.parametrize(
    ("emit", "logged"),
    [
        (lambda: logging.getLogger("onnxscript.converter").warning("opset %d", 18), "opset 18"),
        (
            lambda: logging.getLogger("torch.onnx._internal").warning("no torchvision"),
            "no torchvision",
        ),
        # A module-level logging call would configure the root logger and print.
        (lambda: logging.warning("run pre-processing"), "run pre-processing"),
        (lambda: warnings.warn("treespec is deprecated", FutureWarning, stacklevel=1), "treespec"),
    ],
)
def test_driven_libraries_output_is_logged_not_printed(library_records, capfd, emit, logged):
    with unconfigured_root() as root:
        with third_party_output_logged("onnxscript", "torch.onnx"):
            emit()
        # Left as found: no handler on the root, the named loggers propagate again.
        assert root.handlers == []
    out, err = capfd.readouterr()
    assert (out, err) == ("", "")
    assert [(r.name, r.levelno) for r in library_records] == [("korvo_duckdb", logging.DEBUG)]
    assert logged in library_records[0].getMessage()
    assert (
        logging.getLogger("onnxscript").propagate and not logging.getLogger("onnxscript").handlers
    )


def test_the_librarys_own_warnings_still_reach_the_caller():
    with pytest.warns(RuntimeWarning, match="^drev: kept"):
        with third_party_output_logged("onnxscript"):
            warnings.warn("drev: kept", RuntimeWarning, stacklevel=1)


def test_a_root_logger_the_user_configured_is_left_alone():
    seen: list = []

    class Keep(logging.Handler):
        def emit(self, record):
            seen.append(record.getMessage())

    with unconfigured_root() as root:
        root.addHandler(Keep())
        with third_party_output_logged("onnxscript"):
            logging.getLogger("elsewhere").warning("the user's own line")
    assert seen == ["the user's own line"]


def test_predictions_print_nothing_their_notes_go_to_the_logger(model, capfd, library_records):
    pytest.importorskip("torch_geometric")
    pytest.importorskip("onnxruntime")
    from korvo_duckdb.reasoners.predictive import GNN

    g = Graph(model, directed=False, weighted=False)
    c = g._node_concept
    c.churned = model.Property(f"{c} has {Boolean:churned}")
    model.define(*(c.new(id=f"n{i}", churned=i % 2 == 0) for i in range(8)))
    model.define(
        *(
            g._edge_concept.new(src=c.lookup(id=f"n{i}"), dst=c.lookup(id=f"n{(i + 1) % 8}"))
            for i in range(8)
        )
    )
    r = c.ref()
    gnn = GNN(graph=g, train=model.select(r, r.churned), n_epochs=2)
    gnn.fit()
    capfd.readouterr()
    gnn.predictions(c)
    out, err = capfd.readouterr()
    assert (out, err) == ("", "")
    # the quantiser's outcome at INFO, the exporter's notes at DEBUG
    assert ("korvo_duckdb", logging.INFO, "quantised the exported GNN model to INT8") in [
        (r.name, r.levelno, r.getMessage()) for r in library_records
    ]


def test_routed_blocks_on_two_threads_leave_the_loggers_as_they_were():
    logger = logging.getLogger("onnxscript")
    before = (logger.handlers[:], logger.propagate)
    second_inside, first_left = threading.Event(), threading.Event()

    def first() -> None:
        with third_party_output_logged("onnxscript"):
            second_inside.wait(timeout=0.5)  # the second block cannot enter while this one runs
        first_left.set()

    def second() -> None:
        with third_party_output_logged("onnxscript"):
            second_inside.set()
            first_left.wait(timeout=5)  # leave last: restoring what the first had installed

    one = threading.Thread(target=first)
    one.start()
    while not logger.handlers or logger.handlers == before[0]:
        pass  # the first block is in
    two = threading.Thread(target=second)
    two.start()
    one.join()
    two.join()
    assert (logger.handlers, logger.propagate) == before


# The solver writes from C to file descriptor 1, where redirect_stdout cannot catch it:
# the solves run in a child whose standard output is read whole.
_SOLVES_IN_A_CHILD = r"""
import json, logging
from korvo_duckdb import Float, Integer, Model
from korvo_duckdb.reasoners.prescriptive import Problem
from korvo_duckdb.std import aggregates as agg

records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())
logger = logging.getLogger("korvo_duckdb")
logger.addHandler(Keep())
logger.setLevel(logging.DEBUG)

m = Model()
N = m.Concept("Node", identify_by={"id": Integer})
N.cap = m.Property(f"{N} has {Float:cap}")
N.amt = m.Property(f"{N} has {Float:amt}")
N.pick = m.Property(f"{N} has {Integer:pick}")
m.con.execute("INSERT INTO node (id, cap) SELECT range, 1.0 FROM range(5)")
lp = Problem(m)
lp.solve_for(N.amt, lower=0, upper=10)
lp.satisfy(N.amt <= N.cap, name="capc")
lp.maximize(agg.sum(N.amt))
lp.solve()
m.con.execute("UPDATE node SET cap = 2.0")
lp.solve()  # the kept solver, changed in place
mip = Problem(m)
mip.solve_for(N.pick, type="int", lower=0, upper=3)
mip.satisfy(agg.sum(N.pick) <= 7, name="total")
mip.maximize(agg.sum(N.pick))
mip.solve()
import sys
sys.stderr.write(json.dumps([lp.solve_info().objective_value, mip.solve_info().objective_value,
                             [r for r in records if r.startswith("Problem.solve")]]))
"""


def test_the_solver_writes_nothing_to_standard_output_and_each_solve_is_logged():
    done = subprocess.run(
        [sys.executable, "-c", _SOLVES_IN_A_CHILD],
        capture_output=True,
        text=True,
        env=dict(os.environ),
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    lp, mip, logged = json.loads(done.stderr.strip().splitlines()[-1])
    assert (lp, mip) == (10.0, 7.0)
    assert len(logged) == 3 and all("OPTIMAL" in line for line in logged)
