# The path-walk classes, under the standard library's roof.

from korvo_duckdb.path import (
    PathPattern,
    PathTraversal,
    PathTraversalNodeAt,
    PathTraversalNodeIndex,
    PathTraversalNodes,
    RepeatPattern,
)

__all__ = [
    "PathPattern",
    "PathTraversal",
    "PathTraversalNodeAt",
    "PathTraversalNodeIndex",
    "PathTraversalNodes",
    "RepeatPattern",
]
