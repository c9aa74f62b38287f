"""The query compiler: driver, plan cache, catalog synchronisation and passes.

`compile_query` (module `main`) turns a query into the SQL text the engine
compiles; around it sit the plan cache, the catalog epoch, the join-optimiser
switch, the prepasses and the tree utilities every pass uses: the tree's shape
(`tree`), cloning (`ast_clone`), variables, aliases and key columns (`utils`),
edge tables (`path_rewrite`) and the AST text writers (`ast_text`,
`ast_serializer`, `ast_serializer_query`).
"""

from korvo_duckdb.compiler.main import compile_query
from korvo_duckdb.compiler.utils import (
    AliasWrapper,
    get_alias,
    get_pk_column,
    get_projection_columns,
    get_table_name_with_alias,
)

__all__ = [
    "AliasWrapper",
    "compile_query",
    "get_alias",
    "get_pk_column",
    "get_projection_columns",
    "get_table_name_with_alias",
]
