"""The predictive reasoner without torch: everything loads, the torch back end
reports itself missing, its entry points answer empty, and the array-only back
end still trains. Run in a fresh interpreter in which the libraries cannot load.
"""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap

import pytest

PROBE = textwrap.dedent(
    """
    import json, sys
    for name in sys.argv[1:]:
        sys.modules[name] = None  # importing it now raises ImportError
    import numpy as np, pandas as pd
    from korvo_duckdb.reasoners.predictive import GNN, PropertyTransformer
    from korvo_duckdb.reasoners.predictive import predictive_nn as nn, predictive_pretrain as pt
    from korvo_duckdb.reasoners.predictive.predictive_numpy import train_gnn_numpy

    mask, y = np.zeros(3, dtype=bool), np.zeros(3, dtype=np.int64)
    nn.assign_node_labels({"P": {7: 2, 8: 0}}, "P", [7, 8, 9], [1.9, None, 1], mask, y, False)
    try:
        pt.pretrain_gnn_local({}, {}, method="nope")
        refused = None
    except ValueError as exc:
        refused = str(exc)
    feats = {"P": np.eye(3)}
    edges = {("P", "to", "P"): [(0, 1), (1, 2), (2, 0)]}
    frame = pd.DataFrame({"id": [0, 1], "label": [0, 1]})
    net, _ = train_gnn_numpy(feats, edges, frame, frame.iloc[:0], "P", "b", {"P": {0: 0, 1: 1}}, {})
    print(json.dumps({
        "flag": nn.HAS_TORCH_PYG,
        "pretrain_flag": pt.HAS_TORCH_PYG,
        "torch_names": [n for n in ("AdaptiveConv", "LocalHeteroSAGE",
                        "classify_relationship_homophily", "get_hetero_conv_module",
                        "BaseSAGEEncoder", "GNNPretrainModel")
                        if hasattr(nn, n) or hasattr(pt, n)],
        "devices": [nn.resolve_torch_device(d) for d in (None, "cpu", "gpu", "cuda")],
        "train": list(nn.train_gnn_local(feats, edges, frame, frame, "P", "b", {}, {},
                                         device="gpu")),
        "evaluate": list(nn.evaluate_gnn_local("net", "data", [0, 1], {}, "P", "b")),
        "explain": list(nn.explain_gnn_local("net", "data", 0, {}, {}, "P", "b", 5)),
        "pretrain": pt.pretrain_gnn_local(feats, edges),
        "refused": refused,
        "labels": [mask.tolist(), y.tolist()],
        "array_net": type(net).__name__,
        "published": [GNN.__name__, PropertyTransformer.__name__],
    }))
    """
)


@pytest.mark.parametrize("blocked", [("torch", "torch_geometric"), ("torch_geometric",)])
def test_the_reasoner_loads_and_answers_empty_without_torch(blocked):
    run = subprocess.run(
        [sys.executable, "-c", PROBE, *blocked], capture_output=True, text=True, timeout=120
    )
    assert run.returncode == 0, run.stderr
    got = json.loads(run.stdout.strip().splitlines()[-1])
    assert got == {
        "flag": False,
        "pretrain_flag": False,
        "torch_names": [],
        "devices": [None, None, None, None],
        "train": [None, None],
        "evaluate": [[], [], []],
        "explain": [[], []],
        "pretrain": None,
        "refused": "pretrain_gnn_local: unknown method 'nope', expected one of "
        "('link_prediction', 'attribute_masking')",
        "labels": [[False, False, True], [0, 0, 1]],
        "array_net": "NumpyHeteroSAGE",
        "published": ["GNN", "PropertyTransformer"],
    }
