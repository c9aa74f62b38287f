# Planar geometry: points, measures, predicates, derived geometries and their
# GeoJSON and WKT text.

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import FunctionCallExpression


def st_point(x_expr: Any, y_expr: Any) -> FunctionCallExpression:
    """Constructs a 2D point geometry from coordinate coordinates."""
    return FunctionCallExpression("st_point", [x_expr, y_expr])


def st_distance(geom1: Any, geom2: Any) -> FunctionCallExpression:
    """Computes the 2D Cartesian distance between two geometries."""
    return FunctionCallExpression("st_distance", [geom1, geom2])


def st_area(geom_expr: Any) -> FunctionCallExpression:
    """Computes the Cartesian area of a geometry."""
    return FunctionCallExpression("st_area", [geom_expr])


def st_intersects(geom1: Any, geom2: Any) -> FunctionCallExpression:
    """Returns True if the two geometries intersect."""
    return FunctionCallExpression("st_intersects", [geom1, geom2])


def st_centroid(geom_expr: Any) -> FunctionCallExpression:
    """Computes the geometric center/centroid of a geometry."""
    return FunctionCallExpression("st_centroid", [geom_expr])


def st_asgeojson(geom_expr: Any) -> FunctionCallExpression:
    """Serializes a geometry to GeoJSON format."""
    return FunctionCallExpression("st_asgeojson", [geom_expr])


def st_astext(geom_expr: Any) -> FunctionCallExpression:
    """Serializes a geometry to Well-Known Text (WKT) format."""
    return FunctionCallExpression("st_astext", [geom_expr])


def st_boundary(geom_expr: Any) -> FunctionCallExpression:
    """Returns the boundary of a geometry."""
    return FunctionCallExpression("st_boundary", [geom_expr])


def st_buffer(geom_expr: Any, distance: Any) -> FunctionCallExpression:
    """Returns a geometry representing all points within a given distance from geom_expr."""
    return FunctionCallExpression("st_buffer", [geom_expr, distance])


def st_contains(geom1: Any, geom2: Any) -> FunctionCallExpression:
    """Returns True if geom1 completely contains geom2."""
    return FunctionCallExpression("st_contains", [geom1, geom2])


def st_equals(geom1: Any, geom2: Any) -> FunctionCallExpression:
    """Returns True if the two geometries represent the same spatial structure."""
    return FunctionCallExpression("st_equals", [geom1, geom2])


def st_x(geom_expr: Any) -> FunctionCallExpression:
    """Returns the X coordinate of a point geometry."""
    return FunctionCallExpression("st_x", [geom_expr])


def st_y(geom_expr: Any) -> FunctionCallExpression:
    """Returns the Y coordinate of a point geometry."""
    return FunctionCallExpression("st_y", [geom_expr])
