"""The graph network's torch back end: its entry points for training, prediction and explanation.

A two-layer heterogeneous network in which every relationship (edge type) has
its own convolution (`adaptive_sage`). Each convolution passes the neighbour's
features (low pass) or the difference between a node and its neighbour (high
pass), chosen per relationship from how alike the features at its two ends
are. Training builds one `HeteroData` graph out of the estimator's arrays, may
warm-start from a pretrained encoder and adds the model's requirements as
soft-logic loss terms.

Torch and torch_geometric are optional (`torch_support` tries them): without
them this module still loads, `HAS_TORCH_PYG` is false, the torch classes do
not exist here and the entry points return empty results. The array-only twin
(`predictive_numpy`) takes the same arguments, and both call the torch-free
helpers of `gnn_training_inputs`, published here too.

>>> net, data = train_gnn_local(feats, edges, train_df, val_df, "Person",  # doctest: +SKIP
...                             "binary_classification", node_to_idx, {"n_epochs": 50})
>>> probs, labels, values = evaluate_gnn_local(net, data, ids, node_to_idx,  # doctest: +SKIP
...                                            "Person", "binary_classification")
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd

from korvo_duckdb.reasoners.predictive.gnn_training_inputs import (
    HIGH_PASS_HOMOPHILY,
    assign_node_labels,
    check_trainable_graph,
    choose_labelled_concept,
    choose_message_kinds,
    class_count,
    edge_pairs_array,
    label_homophily,
    message_kind_line,
    split_labels,
    zero_match_message,
)
from korvo_duckdb.reasoners.predictive.torch_support import HAS_TORCH_PYG

if HAS_TORCH_PYG:
    import torch
    import torch.nn.functional as F
    from torch_geometric.explain import Explainer, GNNExplainer
    from torch_geometric.nn import MessagePassing, to_hetero
    from torch_geometric.nn.to_hetero_transformer import key2str

    from korvo_duckdb.reasoners.predictive.adaptive_sage import (
        AdaptiveConv,  # noqa: F401  (published: the torch classes live here too)
        HeteroModelWrapper,
        LocalHeteroSAGE,
        build_hetero_graph,
        classify_relationship_homophily,
        edge_arrays_of,
        endpoint_types,
        get_hetero_conv_module,
        warm_start,
    )

__all__ = [
    "HAS_TORCH_PYG",
    "HIGH_PASS_HOMOPHILY",
    "assign_node_labels",
    "check_trainable_graph",
    "choose_labelled_concept",
    "class_count",
    "edge_pairs_array",
    "evaluate_gnn_local",
    "explain_gnn_local",
    "resolve_torch_device",
    "split_labels",
    "train_gnn_local",
    "zero_match_message",
]
_EXPLAIN_STEPS = 20
_EXPLAIN_PASSES = 5
_EXPLAIN_LR = 0.1
_SPARSITY_WEIGHT = 0.05
_VARIANCE_WEIGHT = 1.0
_GNN_EXPLAINER_EPOCHS = 10

# ----------------------------------------------------------------------
# Device
# ----------------------------------------------------------------------


def resolve_torch_device(device: Any) -> Any:
    """The torch device for the estimator's `device` setting, tested for availability.

    A device this machine cannot use is an error naming what it can use:
    training never substitutes the CPU for a requested accelerator.

    >>> resolve_torch_device("cpu")  # doctest: +SKIP
    device(type='cpu')
    """
    if not HAS_TORCH_PYG:
        return None
    if device is None:
        return torch.device("cpu")
    if isinstance(device, torch.device):
        requested = device
    else:
        try:
            requested = torch.device(device)
        except (RuntimeError, TypeError, ValueError) as exc:
            raise ValueError(
                f"GNN(device={device!r}) is not a device string PyTorch understands "
                f'(expected e.g. "cpu", "cuda", "cuda:0", "mps"): {exc}'
            ) from None
    available = ["cpu"]
    if torch.cuda.is_available():
        available.append("cuda")
    mps = getattr(torch.backends, "mps", None)
    if mps is not None and mps.is_available():
        available.append("mps")
    if requested.type in available:
        return requested
    raise ValueError(
        f"GNN(device={device!r}) was requested but {requested.type!r} is not available in "
        f"this PyTorch install. Available: {', '.join(available)}. Training will NOT "
        "silently fall back to CPU -- pass device='cpu' if that is what you want."
    )


# ----------------------------------------------------------------------
# Training
# ----------------------------------------------------------------------


def train_gnn_local(
    features_dict: Mapping[Any, Any],
    edge_index_dict: Mapping[tuple, Any],
    train_df: pd.DataFrame,
    val_df: pd.DataFrame,
    train_cname: Any,
    task_type: str,
    node_to_idx: Mapping[Any, Mapping],
    hyperparams: Mapping[str, Any],
    id_to_concept: Any = None,
    *,
    pretrained_model: Any = None,
    logic_losses: Sequence | None = None,
    logic_weight: float = 0.1,
    device: Any = "cpu",
    relation_high_pass: Mapping[tuple, Any] | None = None,
    seed: int | None = None,
) -> tuple[Any, Any]:
    """Train the heterogeneous network full-batch; return (network in eval mode, graph).

    The array-only twin `train_gnn_numpy` takes these same arguments and
    chooses the message kinds alike (`choose_message_kinds`): a kind given in
    `relation_high_pass` wins, then the training labels' homophily where a
    relation joins the labelled concept to itself, then the features'.
    `seed` draws the initial weights from a generator of their own (the
    process-wide one is left as it was); None draws them from the
    process-wide generator.

    Without torch the result is (None, None). An id in both splits keeps its
    training label (with a warning): the validation split only scores.
    """
    if not HAS_TORCH_PYG:
        return None, None
    torch_device = resolve_torch_device(device)
    caller = "train_gnn_local"

    edge_arrays = edge_arrays_of(edge_index_dict, caller)
    node_types = ([train_cname] if train_cname else []) + endpoint_types(edge_arrays)
    data, node_sizes = build_hetero_graph(
        features_dict, edge_arrays, node_to_idx, node_types, caller
    )
    src_cname = choose_labelled_concept(train_cname, node_to_idx)
    check_trainable_graph([e for e, a in edge_arrays.items() if len(a)], src_cname)

    is_regression = task_type == "regression"
    y, train_mask, val_mask = split_labels(
        node_to_idx, src_cname, train_df, val_df, node_sizes[src_cname], is_regression
    )
    out_channels = 1 if is_regression else class_count(y[train_mask])

    store = data[src_cname]
    store.y = torch.from_numpy(y)
    store.train_mask = torch.from_numpy(train_mask)
    store.val_mask = torch.from_numpy(val_mask)
    data = data.to(torch_device)
    store = data[src_cname]
    y_t, train_mask_t = store.y, store.train_mask

    kinds = choose_message_kinds(
        [e for e, a in edge_arrays.items() if e[0] in node_sizes and e[2] in node_sizes],
        # The arrays already converted hold the same pairs as the call's lists.
        classify_relationship_homophily(features_dict, edge_arrays),
        label_homophily(edge_arrays, src_cname, y, train_mask, is_regression),
        relation_high_pass,
    )
    with _seeded(seed, torch_device):
        network = _train_network(
            data,
            src_cname,
            is_regression,
            y_t,
            train_mask_t,
            out_channels,
            kinds,
            hyperparams,
            torch_device,
            pretrained_model,
            logic_losses,
            logic_weight,
        )
    return network, data


@contextlib.contextmanager
def _seeded(seed: int | None, torch_device: Any) -> Iterator[None]:
    """Draw from a generator seeded with `seed` inside, restoring the process's after."""
    if seed is None:
        yield
        return
    devices = [torch_device] if torch_device.type == "cuda" else []
    with torch.random.fork_rng(devices=devices):
        torch.manual_seed(seed)
        yield


def _train_network(
    data: Any,
    src_cname: Any,
    is_regression: bool,
    y: Any,
    train_mask: Any,
    out_channels: int,
    kinds: Mapping[tuple, tuple[bool, str]],
    hyperparams: Mapping[str, Any],
    torch_device: Any,
    pretrained_model: Any,
    logic_losses: Sequence | None,
    logic_weight: float,
) -> Any:
    hidden = hyperparams.get("hidden_channels", 32)
    n_epochs = hyperparams.get("n_epochs", 10)
    lr = hyperparams.get("lr", 0.01)

    metadata = data.metadata()
    network = to_hetero(LocalHeteroSAGE(hidden, out_channels), metadata, aggr="sum")
    network = network.to(torch_device)
    for edge_type in metadata[1]:
        high_pass, reading = kinds[edge_type]
        print(message_kind_line(edge_type, reading, high_pass))
        for layer in (network.conv1, network.conv2):
            conv = get_hetero_conv_module(layer, edge_type)
            if conv is not None:
                conv.high_pass = high_pass

    x_dict, edge_index_dict = data.x_dict, data.edge_index_dict
    with torch.no_grad():
        network(x_dict, edge_index_dict)  # gives every lazy layer its widths and weights
    if pretrained_model is not None:
        warm_start(network, pretrained_model)

    # One update over all weights at once (the same arithmetic as one per weight):
    # a small graph's epoch is otherwise mostly the optimiser's per-tensor loop.
    optimizer = torch.optim.Adam(network.parameters(), lr=lr, foreach=True)
    criterion = torch.nn.MSELoss() if is_regression else torch.nn.CrossEntropyLoss()
    # Index once: the epochs then read nothing back from the device.
    train_idx = train_mask.nonzero(as_tuple=True)[0]
    y_train = y[train_idx]
    network.train()
    for _epoch in range(n_epochs):
        optimizer.zero_grad()
        pred = network(x_dict, edge_index_dict)[src_cname]
        if is_regression:
            loss = criterion(pred[train_idx].squeeze(-1), y_train)
        else:
            loss = criterion(pred[train_idx], y_train)
        if logic_losses:
            loss = loss + _logic_loss(pred, is_regression, logic_losses, logic_weight)
        loss.backward()
        optimizer.step()
    network.eval()
    return network


def _logic_loss(pred: Any, is_regression: bool, logic_losses: Sequence, weight: float) -> Any:
    """The weighted soft-logic terms over every node of the target concept."""
    if is_regression:
        probs = pred.squeeze(-1)
    elif pred.shape[1] > 1:
        probs = torch.softmax(pred, dim=-1)[:, 1]
    else:
        probs = torch.sigmoid(pred.squeeze(-1))
    total = pred.new_zeros(())
    for term in logic_losses:
        value = term(probs)
        if value.numel() > 0:
            total = total + weight * value.mean()
    return total


# ----------------------------------------------------------------------
# Prediction
# ----------------------------------------------------------------------


def evaluate_gnn_local(
    torch_model: Any,
    pyg_data: Any,
    ids: Iterable,
    node_to_idx: Mapping[Any, Mapping],
    src_cname: Any,
    task_type: str,
) -> tuple[list[float], list, list[float]]:
    """Probability of class 1, label and value per id; an unknown id gets (0.0, 0, 0.0).

    One forward pass of the whole graph, without gradients, serves every id.
    """
    if not HAS_TORCH_PYG or torch_model is None or pyg_data is None:
        return [], [], []
    with torch.no_grad():
        out = torch_model(pyg_data.x_dict, pyg_data.edge_index_dict)[src_cname]
        if task_type == "regression":
            table = out.cpu().numpy()
        else:
            soft = torch.softmax(out, dim=-1)
            column = 1 if out.shape[-1] > 1 else 0
            table = soft[:, column].cpu().numpy()
            raw = out.cpu().numpy()
    probs: list[float] = []
    labels: list = []
    values: list[float] = []
    for node_id in ids:
        row = node_to_idx[src_cname].get(node_id)
        if row is None:
            probs.append(0.0)
            labels.append(0)
            values.append(0.0)
            continue
        if task_type == "regression":
            cells = table[row]
            if cells.size != 1:
                raise ValueError(
                    f"evaluate_gnn_local: a regression network has one output column, this "
                    f"one has {cells.size}"
                )
            v = max(0.0, float(cells[0]))
            values.append(v)
            probs.append(1.0)
            labels.append(v)
        else:
            probs.append(float(table[row]))
            labels.append(int(np.argmax(raw[row])))
            values.append(0.0)
    return probs, labels, values


# ----------------------------------------------------------------------
# Explanation
# ----------------------------------------------------------------------


def _mask_keys(edge_type: tuple) -> tuple[str, ...]:
    """The names a per-edge-type module carries for `edge_type`, most usual first."""
    s, r, d = (str(part) for part in edge_type)
    return ("__".join((s, r, d)), f"('{s}', '{r}', '{d}')", repr((s, r, d)), key2str((s, r, d)))


def _clear_masks(torch_model: Any) -> None:
    """No message-passing module keeps a mask, whoever installed it."""
    for module in torch_model.modules():
        if isinstance(module, MessagePassing):
            # The library's explainer registers its mask as a parameter; left
            # registered, a later plain mask could not be assigned.
            module._parameters.pop("_edge_mask", None)
            module._edge_mask = None
            if module.explain is True:
                module.explain = None


def _read_out(
    weights: np.ndarray,
    edge_index: Any,
    edge_type: tuple,
    idx_to_node: Mapping[Any, Mapping],
    top_k: int | None,
    node_weights: list,
    edge_weights: list,
) -> None:
    """Append the `top_k` heaviest positive edges of one edge type and their endpoints."""
    order = np.argsort(weights, kind="stable")[::-1]
    if top_k is not None:
        order = order[:top_k]
    index = edge_index.cpu().numpy()
    src_names = idx_to_node.get(edge_type[0]) or {}
    dst_names = idx_to_node.get(edge_type[2]) or {}
    for pos in order:
        w = float(weights[pos])
        if not w > 0.0:
            continue
        u, v = int(index[0, pos]), int(index[1, pos])
        if u not in src_names or v not in dst_names:
            continue  # a placeholder node the estimator has no id for
        src_id, dst_id = src_names[u], dst_names[v]
        edge_weights.append((src_id, dst_id, w))
        node_weights.append((src_id, w))
        node_weights.append((dst_id, w))


def explain_gnn_local(
    torch_model: Any,
    pyg_data: Any,
    target_id: Any,
    node_to_idx: Mapping[Any, Mapping],
    idx_to_node: Mapping[Any, Mapping],
    src_cname: Any,
    task_type: str,
    top_k: int | None,
    method: str = "ood_robust",
    noise_std: float = 0.1,
    seed: int | None = None,
) -> tuple[list[tuple[Any, float]], list[tuple[Any, Any, float]]]:
    """The edges one prediction rests on, as (node weights, edge weights).

    "ood_robust" learns one weight per edge that keeps the target's prediction
    under Gaussian feature noise while staying small and steady across the
    noisy passes; any other method runs the graph library's GNNExplainer.
    `seed`, when given, draws the noise from a generator of its own, as
    `explain_gnn_numpy` does. Masks are off the network when this returns,
    also after an error.
    """
    if not HAS_TORCH_PYG or torch_model is None or pyg_data is None:
        return [], []
    node_weights: list = []
    edge_weights: list = []
    target_idx = node_to_idx[src_cname].get(target_id)
    if target_idx is None:
        return [], []
    try:
        with _seeded(seed, None if seed is None else next(torch_model.parameters()).device):
            if method == "ood_robust":
                found = _ood_robust_weights(
                    torch_model, pyg_data, target_idx, src_cname, task_type, noise_std
                )
            else:
                found = _gnn_explainer_weights(
                    torch_model, pyg_data, target_idx, src_cname, task_type
                )
    finally:
        # A failed explanation must not leave later predictions masked.
        _clear_masks(torch_model)
    edge_index_dict = pyg_data.edge_index_dict
    for edge_type, weights in found:
        _read_out(
            weights,
            edge_index_dict[edge_type],
            edge_type,
            idx_to_node,
            top_k,
            node_weights,
            edge_weights,
        )
    return node_weights, edge_weights


def _ood_robust_weights(
    torch_model: Any,
    pyg_data: Any,
    target_idx: int,
    src_cname: Any,
    task_type: str,
    noise_std: float,
) -> list[tuple[tuple, np.ndarray]]:
    x_dict, edge_index_dict = pyg_data.x_dict, pyg_data.edge_index_dict
    edge_masks = {
        edge_type: torch.zeros(
            index.size(1), dtype=torch.float32, device=index.device, requires_grad=True
        )
        for edge_type, index in edge_index_dict.items()
    }
    mask_params = list(edge_masks.values())
    keys = [(_mask_keys(edge_type), mask) for edge_type, mask in edge_masks.items()]
    named_convs = [
        (name.rsplit(".", 1)[-1], module)
        for name, module in torch_model.named_modules()
        if isinstance(module, MessagePassing)
    ]

    def apply_masks() -> None:
        # A module takes the mask whose key is its own name, never one that is
        # merely contained in it: SalesPerson's module is no Person module.
        for segment, module in named_convs:
            for names, mask in keys:
                if segment in names:
                    module._edge_mask = torch.sigmoid(mask)
                    break

    is_regression = task_type == "regression"
    torch_model.eval()
    with torch.no_grad():
        _clear_masks(torch_model)
        orig_pred = torch_model(x_dict, edge_index_dict)[src_cname][target_idx].clone()
    optimizer = torch.optim.Adam(mask_params, lr=_EXPLAIN_LR)
    criterion = torch.nn.MSELoss() if is_regression else torch.nn.CrossEntropyLoss()
    n_out = orig_pred.shape[0]
    for _step in range(_EXPLAIN_STEPS):
        optimizer.zero_grad()
        apply_masks()
        rows = []
        for _pass in range(_EXPLAIN_PASSES):
            noisy = {t: x + torch.randn_like(x) * noise_std for t, x in x_dict.items()}
            rows.append(torch_model(noisy, edge_index_dict)[src_cname][target_idx])
        perturb_preds = torch.stack(rows)
        if is_regression:
            loss_pred = criterion(perturb_preds.mean(dim=0), orig_pred)
        elif n_out > 1:
            target_label = orig_pred.argmax().repeat(_EXPLAIN_PASSES)
            loss_pred = criterion(perturb_preds, target_label)
        else:
            label = 1.0 if float(orig_pred[0]) > 0.0 else 0.0
            target = torch.full((_EXPLAIN_PASSES,), label, device=orig_pred.device)
            loss_pred = F.binary_cross_entropy_with_logits(perturb_preds.squeeze(-1), target)
        loss_sparse = perturb_preds.new_zeros(())
        for mask in mask_params:
            if mask.numel():
                loss_sparse = loss_sparse + torch.sigmoid(mask).mean()
        loss_var = perturb_preds.var(dim=0).mean()
        loss = loss_pred + _SPARSITY_WEIGHT * loss_sparse + _VARIANCE_WEIGHT * loss_var
        loss.backward()
        optimizer.step()
    _clear_masks(torch_model)
    return [
        (edge_type, torch.sigmoid(mask).detach().cpu().numpy().astype(np.float32))
        for edge_type, mask in edge_masks.items()
    ]


def _gnn_explainer_weights(
    torch_model: Any, pyg_data: Any, target_idx: int, src_cname: Any, task_type: str
) -> list[tuple[tuple, np.ndarray]]:
    explainer = Explainer(
        model=HeteroModelWrapper(torch_model, src_cname),
        algorithm=GNNExplainer(epochs=_GNN_EXPLAINER_EPOCHS),
        explanation_type="model",
        node_mask_type="attributes",
        edge_mask_type="object",
        model_config={
            "mode": "regression" if task_type == "regression" else "multiclass_classification",
            "task_level": "node",
            "return_type": "raw",
        },
    )
    explanation = explainer(pyg_data.x_dict, pyg_data.edge_index_dict, index=target_idx)
    known = pyg_data.edge_index_dict
    return [
        (edge_type, mask.detach().cpu().numpy())
        for edge_type, mask in explanation.edge_mask_dict.items()
        if edge_type in known
    ]
