"""The GNN estimator, its validation scoring and the relationship to its predictions.

`GNN` holds everything the graph reasoner learns with: its configuration, the
graph maps that data preparation fills and the trained network of whichever
back end trained it. Predictions enter the model twice: as a companion concept
reached through `GNNPredictionRelation`, and as three plain properties on the
predicted concept itself.

The back ends (torch, array-only, nearest-neighbour) and prediction serving are
not part of this module. Torch is optional: `predictive_nn` reports through
`HAS_TORCH_PYG` whether it is usable, and loads either way. The name below that
stands for prediction serving refuses by name, so a score that needs it
reports which part is missing rather than a number.
"""

from __future__ import annotations

import warnings
from typing import Any

import numpy as np
import pandas as pd

from korvo_duckdb.connection_lock import registered_frame
from korvo_duckdb.keyword_options import OptionKind, check_options, checked_options
from korvo_duckdb.library_log import warn
from korvo_duckdb.model_requirements import requirements_bypassed
from korvo_duckdb.reasoners.predictive import (
    predictive_explain,
    predictive_onnx,
    predictive_predict,
)
from korvo_duckdb.reasoners.predictive.predictive_data import (
    get_df,
    get_gnn_pk_column,
    prepare_gnn_data,
    reading_graph,
    resolve_concept_name,
)
from korvo_duckdb.reasoners.predictive.predictive_logic import compile_logic_constraints
from korvo_duckdb.reasoners.predictive.predictive_metrics import (
    align_classification_labels,
    compute_metric,
    format_metric,
    validate_eval_metric,
)
from korvo_duckdb.reasoners.predictive.predictive_nn import (
    HAS_TORCH_PYG,
    evaluate_gnn_local,
    resolve_torch_device,
    train_gnn_local,
)
from korvo_duckdb.reasoners.predictive.predictive_numpy import (
    evaluate_gnn_numpy,
    train_gnn_numpy,
)
from korvo_duckdb.reasoners.predictive.predictive_predict import predictions_fallback
from korvo_duckdb.reasoners.predictive.predictive_pretrain import pretrain_gnn_local
from korvo_duckdb.reasoners.predictive.predictive_relation import (  # noqa: F401 - kept importable here
    GNNPredictionRelation,
    _register_concept_predictions_properties,
)
from korvo_duckdb.reasoners.predictive.predictive_target import (
    OPTION_SYNONYMS,
    TRAINING_OPTIONS,
    checked_task_type,
    labelled_pairs,
    refuse_device_without_torch,
)
from korvo_duckdb.reasoners.predictive.predictive_transformer import (
    FallbackModel,
    PropertyTransformer,
)
from korvo_duckdb.sql_text import quote_identifier

__all__ = ["GNN", "GNNPredictionRelation", "get_target_property_name"]


# ----------------------------------------------------------------------
# The estimator
# ----------------------------------------------------------------------


class GNN:
    """A graph neural network learning a label for the nodes of one concept of a `Graph`.

    Construction stores the configuration and checks it: the metric, the task,
    the device and every option by name; it reads nothing from the database
    and trains nothing. Training reads the target of `train` by name.

    Arguments (all may be given by keyword):

    - `graph`: the `Graph` whose node concept and edges the network learns on.
    - `property_transformer`: the `PropertyTransformer` naming the node
      properties that become features (none: no declared features).
    - `train`: the labelled nodes, a selection of the node and its target,
      ``model.select(c, c.churned)`` or ``model.select(c.id, c.churned)``.
    - `validation`: a selection of the same form, scored after training.
    - `task_type`: "binary_classification" (labels 0 and 1, or a Boolean),
      "multiclass_classification" (labels 0, 1, 2, ...) or "regression"
      (a number).
    - `eval_metric`: the validation metric ("accuracy", "roc_auc", "macro_f1",
      "f1", "precision", "recall"; "rmse", "mse", "mae", "r2"), or none.
    - `device`: the torch device ("cpu", "cuda", "cuda:0", "mps"); anything
      but "cpu" needs torch and the device itself.
    - `seed`: the seed of the array-only network and of explanations.
    - `logic_constraints`, `logic_weight`: further soft-logic constraints and
      the weight of all logic losses (the model's requirements are included).
    - `allow_fallback`: without torch, train the structure-blind
      nearest-neighbour model instead of the array-only network.
    - `exp_database`, `exp_schema`: accepted and unused.

    Training options (further keywords; any other keyword is refused):

    - `hidden_channels` (32): the width of the hidden layer;
    - `n_epochs` (10): the number of training epochs (50 for `pretrain`);
    - `lr` (0.01): the learning rate;
    - `out_channels` (16) and `mask_ratio` (0.2): the pretraining encoder's
      output width and the share of features masked by "attribute_masking".

    >>> c = graph.Node.ref()
    >>> gnn = GNN(graph=graph, train=model.select(c, c.churned),
    ...           eval_metric="accuracy", n_epochs=20, hidden_channels=8)
    >>> gnn.hyperparams
    {'n_epochs': 20, 'hidden_channels': 8}
    >>> GNN(graph=graph, train=model.select(c, c.churned), epochs=20)
    Traceback (most recent call last):
    ...
    TypeError: GNN(epochs=20): unknown option 'epochs' (did you mean 'n_epochs'?). ...
    """

    @checked_options()
    def __init__(
        self,
        exp_database: Any = None,
        exp_schema: Any = None,
        graph: Any = None,
        property_transformer: Any = None,
        train: Any = None,
        validation: Any = None,
        task_type: str = "binary_classification",
        eval_metric: str | None = None,
        device: str | None = "cpu",
        seed: int = 42,
        logic_constraints: list | None = None,
        logic_weight: float = 0.1,
        allow_fallback: bool = False,
        **hyperparams: Any,
    ) -> None:
        # exp_database and exp_schema are accepted for callers that pass them;
        # every artefact lives on the graph model's own connection.
        hyperparams = check_options("GNN", hyperparams, _GNN_KEYWORDS, OPTION_SYNONYMS)
        self.allow_fallback = allow_fallback
        self.model = graph.model
        self.graph = graph
        self.property_transformer = (
            property_transformer if property_transformer else PropertyTransformer()
        )
        self.train_rel = train
        self.val_rel = validation
        self.task_type = checked_task_type(task_type)
        self.eval_metric = validate_eval_metric(eval_metric, task_type)
        self.eval_score: float | None = None
        self.device = device
        # A device this machine lacks fails now, before any data is read,
        # rather than silently training on the CPU.
        if HAS_TORCH_PYG:
            resolve_torch_device(device)
        else:
            refuse_device_without_torch(device)
        self.seed = seed
        self.logic_constraints = logic_constraints
        self.logic_weight = logic_weight
        self.hyperparams: dict[str, Any] = hyperparams
        # The object's identity keeps names of live estimators' tables apart.
        self.gnn_name = f"gnn_{id(self)}"

        self.node_to_idx: dict[str, dict[Any, int]] = {}
        self.idx_to_node: dict[str, dict[int, Any]] = {}
        self.id_to_concept: dict[Any, str] = {}
        self.features_dict: dict[str, Any] = {}
        self.edge_index_dict: dict[tuple[str, str, str], list[tuple[int, int]]] = {}

        self.torch_model: Any = None
        self.numpy_model: Any = None
        self.numpy_state: dict[str, Any] | None = None
        self.backend: str | None = None
        self.pretrained_model: Any = None
        self.fallback_model: Any = None
        self.pyg_data: Any = None
        self.train_cname: str | None = None

    @checked_options()
    def explain(
        self,
        target_id: Any,
        top_k: int = 5,
        method: str = "ood_robust",
        noise_std: float = 0.1,
    ) -> tuple[Any, Any]:
        """Write the explanation of `target_id`'s prediction; return its (node, edge) concepts.

        >>> nodes, edges = gnn.explain(17)  # doctest: +SKIP
        """
        return predictive_explain.explain(self, target_id, top_k, method, noise_std)

    # -- serving ---------------------------------------------------------------

    @checked_options()
    def predictions(self, domain: Any = None, use_cached_onnx_export: bool = False) -> Any:
        """Predict for `domain`, store the values and return the "predictions" relation.

        `use_cached_onnx_export` lets the engine rerun the last exported file
        (its hash checked) instead of exporting the network afresh.

        >>> rel = gnn.predictions(Person)  # doctest: +SKIP
        """
        return predictive_predict.predictions(self, domain, use_cached_onnx_export)

    @checked_options()
    def export_onnx(self, path: str | None = None) -> str:
        """Write the trained network to an ONNX file and return its path.

        >>> gnn.export_onnx("/tmp/gnn.onnx")  # doctest: +SKIP
        """
        return predictive_onnx.export_onnx(self, path)

    def _predictions_fallback(self, ids: list, src_cname: str) -> tuple[list, list, list]:
        return predictive_predict.predictions_fallback(self, ids, src_cname)

    # -- training --------------------------------------------------------------

    def fit(self) -> None:
        """Read the graph out of the model, train a network on it and score validation.

        Torch trains when it is usable; otherwise the array-only network, or the
        1-NN fallback when `allow_fallback` asks for it.

        >>> gnn.fit()  # doctest: +SKIP
        """
        # The model's own rows are read while rules may still be half-settled;
        # only this thread's checks are skipped, so other callers of the model
        # keep their requirement guarantees while training runs. What the graph
        # reads is settled first, in one step.
        with requirements_bypassed(self.model):
            with reading_graph(self):
                prepare_gnn_data(self)
                self.train_cname = resolve_concept_name(self.train_rel)
                self._warn_when_nothing_to_learn()
                train_df = self._split("train", self.train_rel)
                val_df = self._split("validation", self.val_rel)
                compiled = self._compile_losses()
            self.compiled_losses = compiled
            if HAS_TORCH_PYG:
                self.torch_model, self.pyg_data = train_gnn_local(
                    self.features_dict,
                    self.edge_index_dict,
                    train_df,
                    val_df,
                    self.train_cname,
                    self.task_type,
                    self.node_to_idx,
                    self.hyperparams,
                    self.id_to_concept,
                    pretrained_model=self.pretrained_model,
                    logic_losses=compiled,
                    logic_weight=self.logic_weight,
                    device=self.device,
                )
                self.backend = "torch"
            elif self.allow_fallback:
                self._fit_fallback(train_df, val_df, self.train_cname)
                self.backend = "nearest-neighbour"
            else:
                self._fit_numpy(train_df, val_df, compiled)
            self._evaluate_on_validation(val_df, self.train_cname)
            # A later prediction or export must use this network, not an older file.
            self.onnx_model_path = None

    def _warn_when_nothing_to_learn(self) -> None:
        """Warn when the training concept's encoded features carry nothing (none, or
        every column constant): the network would learn a constant, and the
        relations' homophily, measured over those rows, means nothing either."""
        cname = self.train_cname
        features = self.features_dict.get(cname) if cname else None
        if features is None:
            return
        matrix = np.asarray(features, dtype=float)
        if matrix.ndim == 2 and matrix.shape[0] > 1 and matrix.shape[1] > 0:
            if np.isfinite(matrix).all() and np.ptp(matrix, axis=0).max() > 0:
                return
        concept = self.model.concept_index.get(cname)
        target = get_target_property_name(self.train_rel)
        members = sorted(
            name
            for name in (getattr(concept, "properties", None) or {})
            if name != target and name != "id"
        )
        listed = ", ".join(f"{cname}.{name}" for name in members) or "(none declared)"
        what = (
            "no features" if matrix.ndim != 2 or matrix.shape[1] == 0 else "only constant features"
        )
        warnings.warn(
            f"drev: GNN.fit(): the training concept {cname} has {what} to learn from, so "
            "the network can only predict one value for every node (and each relation's "
            "homophily, measured over these rows, says nothing). List the properties to "
            "learn from in a PropertyTransformer, e.g. "
            f"PropertyTransformer(continuous=[...], category=[...]) with some of: {listed}.",
            RuntimeWarning,
            stacklevel=3,  # the caller of fit
        )

    def _split(self, argument: str, rel: Any) -> pd.DataFrame:
        """The (key, target) rows of a split, the target read from where `rel` selects it."""
        frame = get_df(self, rel)
        pairs = labelled_pairs(frame, rel, self.task_type, self.train_cname, argument)
        return _split_frame(pairs)

    def _compile_losses(self) -> list:
        compiled: list = []
        if self.train_cname:
            target = get_target_property_name(self.train_rel)
            if target:
                compiled = compile_logic_constraints(
                    self.model,
                    self.train_cname,
                    target,
                    self.node_to_idx,
                    self.logic_constraints,
                    backend="torch" if HAS_TORCH_PYG else "numpy",
                )
        if self.logic_constraints and not compiled:
            warnings.warn(
                f"drev: {len(self.logic_constraints)} logic constraint(s) compiled to no loss "
                "term and are NOT being enforced -- this model trains unconstrained.",
                RuntimeWarning,
                stacklevel=3,  # the caller of fit
            )
        return compiled

    def _fit_numpy(self, train_df: Any, val_df: Any, compiled: list) -> None:
        self.numpy_model, self.numpy_state = train_gnn_numpy(
            self.features_dict,
            self.edge_index_dict,
            train_df,
            val_df,
            self.train_cname,
            self.task_type,
            self.node_to_idx,
            self.hyperparams,
            self.id_to_concept,
            seed=self.seed,
            logic_losses=compiled,
            logic_weight=self.logic_weight,
        )
        self.backend = "numpy"
        line = _NUMPY_TRAINED
        if compiled:
            line += f" {len(compiled)} logic constraint(s) enforced."
        print(line)

    def _fit_fallback(self, train_df: Any, val_df: Any, train_cname: str | None) -> None:
        """Train the structure-blind 1-NN model on the raw features of the labelled nodes.

        `val_df` is accepted for symmetry with the other back ends; scoring reads it.
        """
        if not self.allow_fallback:
            raise RuntimeError(_FALLBACK_REFUSAL)
        warn(_FALLBACK_WARNING)
        src = train_cname if train_cname else list(self.node_to_idx)[0]
        features = self.features_dict[src]
        index = self.node_to_idx.get(src, {})
        rows: list = []
        labels: list = []
        for node_id, label in zip(train_df.iloc[:, 0], train_df.iloc[:, 1], strict=False):
            if not pd.notna(label) or node_id not in index:
                continue
            rows.append(features[index[node_id]])
            labels.append(label)
        self.fallback_model = FallbackModel(self.task_type)
        if rows:
            self.fallback_model.fit(np.array(rows), np.array(labels))
        else:
            warn("WARNING: X_train is empty!")

    # -- pretraining -----------------------------------------------------------

    @checked_options()
    def pretrain(self, method: str = "link_prediction", epochs: int = 100, **kwargs: Any) -> None:
        """Pretrain the graph encoder without labels; the next torch fit starts from it.

        `method` is "link_prediction" or "attribute_masking"; the training
        options of `GNN` (`hidden_channels`, `n_epochs`, `lr`, `out_channels`,
        `mask_ratio`) given here override the estimator's for this run
        (`n_epochs` over `epochs`); any other keyword is refused.

        >>> gnn.pretrain("attribute_masking", epochs=20, lr=0.05)  # doctest: +SKIP
        """
        kwargs = check_options(
            "GNN.pretrain",
            kwargs,
            {**TRAINING_OPTIONS, "method": None, "epochs": None},
            OPTION_SYNONYMS,
        )
        with reading_graph(self):
            prepare_gnn_data(self)
        if not HAS_TORCH_PYG:
            warn("WARNING: torch/torch_geometric not available -- skipping pretraining.")
            self.pretrained_model = None
            return
        hyperparams = {**self.hyperparams, "n_epochs": epochs, **kwargs}
        self.pretrained_model = pretrain_gnn_local(
            self.features_dict,
            self.edge_index_dict,
            method=method,
            hyperparams=hyperparams,
            node_to_idx=self.node_to_idx,
        )

    # -- embeddings ------------------------------------------------------------

    @checked_options()
    def get_embeddings(self, concept_name: str) -> dict[Any, list[float]]:
        """Map each node key of `concept_name` to its row of the trained network's output.

        A key that is not text appears twice, as itself and as its text, with one vector.

        >>> vectors = gnn.get_embeddings("Person")  # doctest: +SKIP
        """
        if HAS_TORCH_PYG and (self.pretrained_model is not None or self.torch_model is not None):
            output = self._torch_output()
        elif self.numpy_model is not None and self.numpy_state is not None:
            state = self.numpy_state
            output = self.numpy_model.forward(
                state["x_dict"], state["edge_arrays"], state["node_counts"]
            )
        elif not HAS_TORCH_PYG:
            raise RuntimeError("PyTorch/PyG is required to extract GNN embeddings.")
        else:
            raise RuntimeError(
                "Cannot extract embeddings: GNN has not been trained or pretrained yet."
            )
        if concept_name not in output:
            raise ValueError(f"Concept '{concept_name}' not found in GNN graph.")
        matrix = output[concept_name]
        if hasattr(matrix, "detach"):
            matrix = matrix.detach().cpu().numpy()
        rows = np.asarray(matrix, dtype=np.float64).tolist()
        return {
            key: rows[idx]
            for key, idx in self.node_to_idx.get(concept_name, {}).items()
            if idx < len(rows)
        }

    def _torch_output(self) -> Any:
        """One forward pass without gradients over the graph rebuilt from the stored arrays.

        The pretrained encoder wins whenever it exists. The graph is placed
        where the network lives (training may have put it on an accelerator).
        """
        import torch

        from korvo_duckdb.reasoners.predictive.predictive_nn import (
            build_hetero_graph,
            edge_arrays_of,
        )

        edge_arrays = edge_arrays_of(self.edge_index_dict, "get_embeddings")
        node_types = [*self.features_dict]
        for src, _rel, dst in edge_arrays:
            node_types += [src, dst]
        node_types += [*self.node_to_idx]
        data, _sizes = build_hetero_graph(
            self.features_dict, edge_arrays, self.node_to_idx, node_types, "get_embeddings"
        )
        network = self.pretrained_model if self.pretrained_model is not None else self.torch_model
        first = next(network.parameters(), None)
        if first is not None and not torch.nn.parameter.is_lazy(first):
            data = data.to(first.device)
        with torch.no_grad():
            return network(data.x_dict, data.edge_index_dict)

    @checked_options()
    def save_embeddings(self, concept_name: str, column_name: str) -> None:
        """Store the concept's vectors in its table's DOUBLE[] column `column_name`.

        Rows are matched by the text of their key; rows without a vector keep
        their value (NULL in a column this call adds).

        >>> gnn.save_embeddings("Person", "emb")  # doctest: +SKIP
        """
        concept = self.model._concepts.get(concept_name)
        if concept is None:
            raise ValueError(f"Concept '{concept_name}' not found in model.")
        pk = get_gnn_pk_column(concept)
        vectors = self.get_embeddings(concept_name)
        con = self.model.con
        q_table = quote_identifier(concept.table_name)
        q_column = quote_identifier(column_name)
        # IF NOT EXISTS: another thread saving into the same table may add a
        # column between a look at the table and the ALTER.
        con.execute(f"ALTER TABLE {q_table} ADD COLUMN IF NOT EXISTS {q_column} DOUBLE[];")
        if not vectors:
            return
        # Fixed frame column names: the caller's column may itself be called "id".
        frame = pd.DataFrame({"key": [str(k) for k in vectors], "vector": list(vectors.values())})
        # The frame is registered under a fresh name, under the statement lock.
        with registered_frame(con, frame, "drev_emb_") as q_frame:
            con.execute(
                f"UPDATE {q_table} SET {q_column} = CAST(f.vector AS DOUBLE[]) FROM {q_frame} f "
                f"WHERE CAST({q_table}.{quote_identifier(pk)} AS VARCHAR) = f.key"
            )

    def _evaluate_on_validation(self, val_df: Any, train_cname: str | None) -> None:
        """Score the fitted model on the validation frame and print one line.

        Scoring reports on the model; it never fails the fit that called it. A
        failure keeps the previous `eval_score` and is printed with its cause.
        """
        metric = self.eval_metric
        if metric is None:
            return
        try:
            src_cname = train_cname if train_cname else list(self.node_to_idx)[0]
            ids = val_df.iloc[:, 0].tolist()
            y_true = val_df.iloc[:, 1].tolist()
            if not ids:
                warn(f"Drev eval_metric: validation split is empty; {metric} not computed")
                return
            probs, labels, values = self._validation_predictions(ids, src_cname)
            if self.task_type == "regression":
                y_pred, y_score = values, None
            else:
                # Labels read back from the database are often digits held as
                # text; predicted classes are numbers.
                y_true, y_pred = align_classification_labels(y_true, labels)
                y_score = probs
            self.eval_score = compute_metric(metric, y_true, y_pred=y_pred, y_score=y_score)
            print("Drev validation " + format_metric(metric, self.eval_score))
        except Exception as exc:
            warn(f"Drev eval_metric: could not compute {metric} ({type(exc).__name__}: {exc})")

    def _validation_predictions(self, ids: list, src_cname: str) -> tuple[list, list, list]:
        """(probs, labels, values) for `ids` from the network the last fit left."""
        if HAS_TORCH_PYG and self.torch_model is not None:
            name = "evaluate_gnn_local"
            result = evaluate_gnn_local(
                self.torch_model, self.pyg_data, ids, self.node_to_idx, src_cname, self.task_type
            )
        elif self.numpy_model is not None:
            name = "evaluate_gnn_numpy"
            result = evaluate_gnn_numpy(
                self.numpy_model, self.numpy_state, ids, self.node_to_idx, src_cname, self.task_type
            )
        else:
            name = "predictions_fallback"
            result = predictions_fallback(self, ids, src_cname)
        if len(result) != 3:
            raise ValueError(
                f"{name} returned {len(result)} lists; expected 3 (probs, labels, values)"
            )
        return result


# ----------------------------------------------------------------------
# Training texts and helpers
# ----------------------------------------------------------------------

# Every keyword the constructor takes: its named arguments and the training
# options collected into `hyperparams`.
# The named ones take any value here: Python binds them before `hyperparams`.
_GNN_KEYWORDS: dict[str, OptionKind | None] = {
    **TRAINING_OPTIONS,
    **dict.fromkeys(
        (
            "exp_database",
            "exp_schema",
            "graph",
            "property_transformer",
            "train",
            "validation",
            "task_type",
            "eval_metric",
            "device",
            "seed",
            "logic_constraints",
            "logic_weight",
            "allow_fallback",
        )
    ),
}

_NUMPY_TRAINED = (
    "Drev GNN: torch/torch_geometric not available -- trained with the numpy backend. "
    "Same architecture (2-layer hetero SAGE, same per-relation message passing, same "
    "high/low-pass selection) and the same training objective; no GPU, and explain() is "
    "supported but slower."
)

_FALLBACK_WARNING = (
    "WARNING: torch/torch_geometric not available -- falling back to a structure-blind "
    "1-nearest-neighbor model over raw node features. This does NOT perform any graph "
    "message passing and is not equivalent to the requested GNN; predictions may differ "
    "materially from a real GNN trained on the same data."
)

_FALLBACK_REFUSAL = "\n".join(
    [
        "GNN requires torch and torch_geometric, which are not importable here, and the "
        "structure-blind fallback was not requested.",
        "",
        "The fallback is a 1-nearest-neighbor model over raw node features. It performs NO "
        "graph message passing, so it ignores the edges entirely -- its predictions are not "
        "approximations of a GNN's, they come from a different model. It returns results "
        "rather than failing, which is why this now refuses by default: a run that silently "
        "substitutes it exits 0 and prints an authoritative-looking table.",
        "",
        "  pip install 'korvo_duckdb[torch]' -- installs torch/torch_geometric, and is",
        " " * 39 + "the fix on any normal machine.",
        "  GNN(..., allow_fallback=True)     -- proceed with 1-NN anyway, deliberately.",
        "",
        "In a browser (Pyodide/wasm) the first option does not exist: torch publishes no "
        "emscripten wheel, so allow_fallback=True is the only way to run a GNN template "
        "there, and its numbers are 1-NN numbers.",
    ]
)


def _split_frame(frame: pd.DataFrame) -> pd.DataFrame:
    """An absent split (no relation given) as an empty (key, label) frame.

    The back ends read a split's key and label by position; an absent
    validation split must train unscored rather than fail on a missing column.
    """
    if frame.shape[1] >= 2:
        return frame
    return pd.DataFrame({"id": pd.Series(dtype=object), "label": pd.Series(dtype=object)})


def get_target_property_name(train_rel: Any) -> str | None:
    """The name of the label property a training selection projects second, if it has one."""
    projections = getattr(train_rel, "projections", None)
    if projections is None or len(projections) <= 1:
        return None
    label = projections[1]
    label = getattr(label, "expr", label)
    return getattr(label, "name", None)
