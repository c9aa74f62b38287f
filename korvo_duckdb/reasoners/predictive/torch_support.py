"""Whether the optional torch libraries load: the one place that tries them.

The graph network's torch back end needs PyTorch and PyTorch Geometric, the
torch form of the logic constraints PyTorch alone. Both are optional: every
module of the predictive reasoner loads without them and reads these flags to
choose the array-only code instead. The libraries are tried once, when this
module first loads, in the order the back end binds them; an import failure
(a missing package included) leaves a flag false, any other error propagates.

>>> from korvo_duckdb.reasoners.predictive.torch_support import HAS_TORCH_PYG
>>> isinstance(HAS_TORCH_PYG, bool)
True
"""

from __future__ import annotations

__all__ = ["HAS_TORCH", "HAS_TORCH_PYG"]

try:
    import torch  # noqa: F401

    HAS_TORCH = True
except ImportError:
    HAS_TORCH = False

HAS_TORCH_PYG = False
if HAS_TORCH:
    try:
        # Every facility the torch back end binds takes part in the flag, the
        # ones it does not call (HeteroConv, SAGEConv) included.
        import torch.nn.functional  # noqa: F401
        from torch_geometric.data import HeteroData  # noqa: F401
        from torch_geometric.explain import Explainer, GNNExplainer  # noqa: F401
        from torch_geometric.nn import HeteroConv, MessagePassing, SAGEConv, to_hetero  # noqa: F401
        from torch_geometric.nn.to_hetero_transformer import key2str  # noqa: F401

        HAS_TORCH_PYG = True
    except ImportError:
        pass
