# The reasoners under the second module layout, one module each; every name is
# the very object the primary layout publishes.
# ruff: noqa: E402, F401, I001

from korvo_duckdb.semantics.reasoners import graph
from korvo_duckdb.semantics.reasoners import prescriptive
from korvo_duckdb.semantics.reasoners import predictive
