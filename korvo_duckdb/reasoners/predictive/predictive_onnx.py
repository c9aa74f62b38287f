"""ONNX export of a trained graph network, and its inference inside the engine.

`export_onnx` wraps the estimator's heterogeneous network in `HomoONNXWrapper`
(one node type's features and one edge list in, that type's logits out, every
other node and edge type frozen into the graph) and writes it with opset 17,
quantised to INT8 where the runtime's quantiser can. `run_onnx_inference`
hands the file, the encoding configuration and the graph's edge statement to
the engine's `drev_gnn_infer` and materialises its rows as a table.

Files are written where no other user can reach them: the default location is
a directory made for this process with mode 0700, every write goes to a fresh
name beside the target and is renamed over it in one step, and the SHA-256 of
the bytes written is recorded on the estimator. The engine runs a file only
when its bytes still have that hash, and only over rows that match the node
type, node count and feature width the export recorded in the file, so a
stale or swapped file is refused rather than run.

>>> path = gnn.export_onnx()  # doctest: +SKIP
"""

from __future__ import annotations

import hashlib
import os
import secrets
import tempfile
import threading
from typing import Any

import numpy as np

from korvo_duckdb.library_log import log, third_party_output_logged, warn
from korvo_duckdb.reasoners.predictive.predictive_data import get_edges_query
from korvo_duckdb.sql_text import first_row
from korvo_duckdb.storage_mapping import inside_transaction

__all__ = ["HomoONNXWrapper", "export_onnx", "run_onnx_inference"]  # noqa: F822 - built on first use

_EXPORT_REFUSAL = (
    "export_onnx() requires a trained PyTorch/PyG model or a pretrained model. "
    "The 1-nearest-neighbor fallback model cannot be exported to ONNX."
)
_QUANTISED = "quantised the exported GNN model to INT8"
_QUANTISE_WARNING = (
    "WARNING: Could not quantize ONNX model to INT8: {}. Proceeding with FP32 model."
)

_OPSET = 17

# The libraries an export drives; what they log on the way goes to the
# library's logger, not the console.
_EXPORT_LOGGERS = (
    "torch.onnx",
    "torch.export",
    "torch._dynamo",
    "onnxscript",
    "onnx_ir",
    "onnxruntime",
)

# Metadata the export writes into the file; the engine reads the same keys.
META_NODE_TYPE = "drev.node_type"
META_NODE_COUNT = "drev.node_count"
META_FEATURE_COUNT = "drev.feature_count"

_private_dir: str | None = None
_private_dir_lock = threading.Lock()


def _has_torch_pyg() -> bool:
    """The torch network module's flag, read when an export runs."""
    try:
        from korvo_duckdb.reasoners.predictive import predictive_nn
    except ImportError:
        return False
    return bool(getattr(predictive_nn, "HAS_TORCH_PYG", False))


def _private_export_dir() -> str:
    """A directory of this process that only its user can enter (mkdtemp: mode 0700)."""
    global _private_dir
    with _private_dir_lock:
        if _private_dir is None or not os.path.isdir(_private_dir):
            _private_dir = tempfile.mkdtemp(prefix="drev_onnx_")
        return _private_dir


def _default_export_path(gnn: Any) -> str:
    # A fresh name per export: a file another process still reads is never rewritten.
    name = f"drev_gnn_{gnn.gnn_name}_{secrets.token_hex(6)}.onnx"
    return os.path.join(_private_export_dir(), name)


def _primary_node_type(gnn: Any) -> str:
    train_cname = getattr(gnn, "train_cname", None)
    if train_cname:
        return train_cname
    return next(iter(gnn.node_to_idx))


def _sha256_of(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _fresh_file_beside(target: str, suffix: str) -> str:
    """An empty file of a new name in `target`'s directory, for an atomic rename."""
    directory = os.path.dirname(os.path.abspath(target))
    descriptor, path = tempfile.mkstemp(prefix=".drev_export_", suffix=suffix, dir=directory)
    os.close(descriptor)
    return path


def _remove_quietly(path: str) -> None:
    try:
        os.remove(path)
    except OSError:
        pass


def _quantise_in_place(path: str) -> None:
    """Replace `path` by its INT8 copy; on any failure keep the FP32 model and say why."""
    quantised = unannotated = None
    try:
        import onnx
        from onnxruntime.quantization import QuantType, quantize_dynamic

        # The exporter's intermediate shape annotations can contradict what the
        # quantiser's own shape inference finds after the opset conversion;
        # they are hints only, so the quantiser starts without them.
        model = onnx.load(path)
        del model.graph.value_info[:]
        unannotated = _fresh_file_beside(path, ".onnx")
        onnx.save(model, unannotated)
        quantised = _fresh_file_beside(path, ".quant")
        quantize_dynamic(
            model_input=unannotated, model_output=quantised, weight_type=QuantType.QInt8
        )
        if os.path.getsize(quantised) > 0:
            os.replace(quantised, path)
            quantised = None
            log.info(_QUANTISED)
    except Exception as exc:  # noqa: BLE001 - quantising is an optimisation, never a failure
        warn(_QUANTISE_WARNING.format(exc))
    finally:
        for leftover in (quantised, unannotated):
            if leftover is not None:
                _remove_quietly(leftover)


def _record_metadata(path: str, entries: dict[str, str]) -> None:
    import onnx

    model = onnx.load(path)
    kept = [p for p in model.metadata_props if p.key not in entries]
    del model.metadata_props[:]
    model.metadata_props.extend(kept)
    for key, value in entries.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, value
    onnx.save(model, path)


def export_onnx(gnn: Any, path: str | None = None) -> str:
    """Write the estimator's network to an ONNX file and return its path.

    Inputs "x" (FLOAT32 [nodes, features]) and "edge_index" (INT64 [2, edges]),
    output "logits", opset 17; nodes and edges are free axes. The file is
    quantised to INT8 when the runtime's quantiser succeeds.

    >>> gnn.export_onnx("/tmp/model.onnx")  # doctest: +SKIP
    '/tmp/model.onnx'
    """
    has_torch = _has_torch_pyg()
    network = gnn.torch_model if gnn.torch_model is not None else gnn.pretrained_model
    if not has_torch or network is None:
        raise RuntimeError(_EXPORT_REFUSAL)
    import torch

    default_location = path is None
    target = _default_export_path(gnn) if default_location else path
    src_cname = _primary_node_type(gnn)
    features = np.asarray(gnn.features_dict[src_cname])
    node_count, num_features = int(features.shape[0]), int(features.shape[1])
    edge_type = (
        next(iter(gnn.edge_index_dict)) if gnn.edge_index_dict else (src_cname, "to", src_cname)
    )
    wrapper = _wrapper_type()(
        network, src_cname, edge_type, gnn.features_dict, gnn.edge_index_dict
    ).eval()
    dummy_x = torch.zeros((node_count, num_features), dtype=torch.float32)
    dummy_edge = torch.zeros((2, 0), dtype=torch.int64)
    if wrapper.can_map_edges:
        pairs = gnn.edge_index_dict.get(edge_type, [])
        if pairs:
            dummy_edge = torch.as_tensor(np.asarray(pairs, dtype=np.int64).T.copy())

    written = _fresh_file_beside(target, ".onnx")
    try:
        with torch.no_grad(), third_party_output_logged(*_EXPORT_LOGGERS):
            torch.onnx.export(
                wrapper,
                (dummy_x, dummy_edge),
                written,
                input_names=["x", "edge_index"],
                output_names=["logits"],
                dynamic_shapes={
                    "x": {0: torch.export.Dim.DYNAMIC},
                    "edge_index": {1: torch.export.Dim.DYNAMIC},
                },
                opset_version=_OPSET,
                dynamo=True,
                # One self-contained file: the engine loads the bytes it checked.
                external_data=False,
                verbose=False,
            )
        with third_party_output_logged(*_EXPORT_LOGGERS):
            _quantise_in_place(written)
        _record_metadata(
            written,
            {
                META_NODE_TYPE: str(src_cname),
                META_NODE_COUNT: str(node_count),
                META_FEATURE_COUNT: str(num_features),
            },
        )
        digest = _sha256_of(written)
        os.replace(written, target)
    except BaseException:
        _remove_quietly(written)
        raise

    previous = getattr(gnn, "onnx_model_path", None)
    if previous and previous != target and _is_own_default_export(previous):
        _remove_quietly(previous)
    gnn.onnx_model_path = target
    gnn.onnx_model_sha256 = digest
    return target


def _is_own_default_export(path: str) -> bool:
    directory = _private_dir
    return directory is not None and os.path.dirname(os.path.abspath(path)) == directory


# ----------------------------------------------------------------------
# The export wrapper, made when first asked for so that loading this module
# never imports torch
# ----------------------------------------------------------------------


def _build_wrapper_class() -> type:
    import torch

    class HomoONNXWrapper(torch.nn.Module):
        """The heterogeneous network seen as a homogeneous one: (x, edge_index) -> logits.

        Every node type but `node_type`, and every edge type but `edge_type`
        when that edge type joins `node_type` to itself, is frozen in as a
        constant, non-trainable parameter.
        """

        def __init__(
            self,
            hetero_model: Any,
            node_type: str,
            edge_type: tuple[str, str, str],
            features_dict: dict,
            edge_index_dict: dict,
        ) -> None:
            super().__init__()
            self.hetero_model = hetero_model
            self.node_type = node_type
            self.edge_type = tuple(edge_type)
            self.other_features = torch.nn.ParameterDict()
            for name, matrix in features_dict.items():
                if name == node_type:
                    continue
                tensor = torch.tensor(np.asarray(matrix), dtype=torch.float32)
                self.other_features[name] = torch.nn.Parameter(tensor, requires_grad=False)
            self.can_map_edges = self.edge_type[0] == node_type and self.edge_type[2] == node_type
            self.other_edges = torch.nn.ParameterDict()
            # (triple, parameter name): the network gets each frozen tensor under
            # the very triple it came from, whatever its names hold.
            self._frozen_edge_types: list[tuple[tuple, str]] = []
            for triple, pairs in edge_index_dict.items():
                triple = tuple(triple)
                if self.can_map_edges and triple == self.edge_type:
                    continue
                name = "__".join(triple)
                while name in self.other_edges:  # two triples joining to one name
                    name += "_"
                if len(pairs):
                    array = np.asarray(pairs, dtype=np.int64).reshape(-1, 2).T.copy()
                    tensor = torch.as_tensor(array, dtype=torch.int64)
                else:
                    tensor = torch.zeros((2, 0), dtype=torch.int64)
                self.other_edges[name] = torch.nn.Parameter(tensor, requires_grad=False)
                self._frozen_edge_types.append((triple, name))

        def forward(self, x: Any, edge_index: Any) -> Any:
            x_dict = {self.node_type: x}
            for name, tensor in self.other_features.items():
                x_dict[name] = tensor
            edge_dict = {triple: self.other_edges[name] for triple, name in self._frozen_edge_types}
            if self.edge_type not in edge_dict:
                edge_dict[self.edge_type] = edge_index
            return self.hetero_model(x_dict, edge_dict)[self.node_type]

    HomoONNXWrapper.__module__ = __name__
    return HomoONNXWrapper


_wrapper_class: type | None = None


def _wrapper_type() -> type:
    global _wrapper_class
    if _wrapper_class is None:
        _wrapper_class = _build_wrapper_class()
    return _wrapper_class


def __getattr__(name: str) -> Any:
    # `HomoONNXWrapper` subclasses torch's Module, so torch loads on first use.
    if name == "HomoONNXWrapper":
        return _wrapper_type()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


# ----------------------------------------------------------------------
# Inference inside the engine
# ----------------------------------------------------------------------


def native_inference_refusal(gnn: Any, src_cname: Any) -> str | None:
    """Why the engine cannot reproduce this estimator's predictions for `src_cname`, or None.

    The engine recomputes only the predicted node type's features, with the
    library's hashed word counts for text; a sentence model's embeddings exist
    in this process alone.
    """
    transformer = gnn.property_transformer
    sentence_model = getattr(transformer, "text_encoding", "hash") == "sentence_transformer"
    if sentence_model or any(
        not isinstance(m, str) for m in getattr(transformer, "text_models", {}).values()
    ):
        # The configuration carries a text property's width, never its model:
        # the engine would encode the text as hashed word counts instead.
        return (
            "text_encoding='sentence_transformer' encodes text with a sentence model, "
            "which the engine cannot run; predictions are computed in Python"
        )
    if not gnn.node_to_idx or src_cname != _primary_node_type(gnn):
        return f"the exported network predicts {_primary_node_type(gnn)!r}, not {src_cname!r}"
    return None


def _rows_in_callers_transaction(con: Any, concept: str, edges_sql: str, encoding: str) -> bytes:
    """The concept's rows and the graph's edges native inference reads, read on
    the model's connection inside the caller's open transaction."""
    feed = first_row(
        con.execute("SELECT drev_gnn_infer_sql(?, ?, ?)", [concept, edges_sql, encoding])
    )
    return bytes(first_row(con.execute(str(feed[0])))[0])


def run_onnx_inference(
    gnn: Any,
    tbl_name: str,
    src_cname: str,
    domain: Any,
    ids: list,
    use_cached_onnx_export: bool = False,
    temporary: bool = False,
) -> None:
    """Materialise the engine's predictions for `src_cname` as table `tbl_name`
    (a temporary one with `temporary`).

    With a domain the table keeps only the domain's ids. Every failure reaches
    the caller, which then predicts in process.
    """
    from korvo_duckdb.connection_lock import statement_lock_of
    from korvo_duckdb.loader_helpers import quote_identifier

    refusal = native_inference_refusal(gnn, src_cname)
    if refusal is not None:
        raise RuntimeError(f"run_onnx_inference: {refusal}")
    recorded = getattr(gnn, "onnx_model_sha256", None)
    cached = getattr(gnn, "onnx_model_path", None)
    # A path without its recorded hash cannot be checked, so it is exported again.
    if not (use_cached_onnx_export and cached is not None and recorded):
        export_onnx(gnn)
    edges_sql = get_edges_query(gnn.graph, undirected=not gnn.graph.directed)
    pt_json = gnn.property_transformer.to_json()
    q_tbl_name = ("temp.main." if temporary else "") + quote_identifier(tbl_name)
    con = gnn.model.con
    params = [gnn.onnx_model_path, src_cname, edges_sql, pt_json, gnn.task_type]
    # One lock from the drop to the filter: no other thread sees a half-made table.
    with statement_lock_of(con):
        named = "model_sha256 := ?"
        named_params = [gnn.onnx_model_sha256]
        if inside_transaction(con):
            # The engine's own connection reads committed rows only: the rows
            # are read here, in the caller's transaction, and handed over.
            named += ", rows := ?"
            named_params.append(_rows_in_callers_transaction(con, src_cname, edges_sql, pt_json))
        sql = (
            "CREATE " + ("TEMP " if temporary else "") + "TABLE " + q_tbl_name + " AS "
            "SELECT * FROM drev_gnn_infer(?, ?, ?, ?, ?, " + named + ");"
        )
        con.execute("DROP TABLE IF EXISTS " + q_tbl_name + ";")
        con.execute(sql, [*params, *named_params])
        if domain is None:
            return
        if ids:
            placeholders = ", ".join("?" for _ in ids)
            con.execute(
                "DELETE FROM " + q_tbl_name + " WHERE id NOT IN (" + placeholders + ");",
                [str(i) for i in ids],
            )
        else:
            con.execute("DELETE FROM " + q_tbl_name + ";")
