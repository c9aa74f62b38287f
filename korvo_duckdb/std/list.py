# List values: construction, appending, slicing, sorting, membership, lambdas
# and the vector measures.

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import FunctionCallExpression


def list_value(*args: Any) -> FunctionCallExpression:
    """Constructs a list containing the provided arguments."""
    return FunctionCallExpression("list_value", list(args))


def list_append(list_expr: Any, element: Any) -> FunctionCallExpression:
    """Appends an element to a list."""
    return FunctionCallExpression("list_append", [list_expr, element])


def list_prepend(element: Any, list_expr: Any) -> FunctionCallExpression:
    """Prepends an element to a list."""
    return FunctionCallExpression("list_prepend", [element, list_expr])


def list_concat(list1: Any, list2: Any) -> FunctionCallExpression:
    """Concatenates two lists."""
    return FunctionCallExpression("list_concat", [list1, list2])


def list_slice(list_expr: Any, start: Any, end: Any) -> FunctionCallExpression:
    """Returns a slice of the list from start index to end index."""
    return FunctionCallExpression("list_slice", [list_expr, start, end])


def list_sort(list_expr: Any) -> FunctionCallExpression:
    """Sorts the elements of a list."""
    return FunctionCallExpression("list_sort", [list_expr])


def list_distinct(list_expr: Any) -> FunctionCallExpression:
    """Removes duplicate elements from a list."""
    return FunctionCallExpression("list_distinct", [list_expr])


def list_filter(list_expr: Any, lambda_expr: Any) -> FunctionCallExpression:
    """Filters list elements using a lambda expression."""
    return FunctionCallExpression("list_filter", [list_expr, lambda_expr])


def list_contains(list_expr: Any, element: Any) -> FunctionCallExpression:
    """Checks if a list contains the specified element."""
    return FunctionCallExpression("list_contains", [list_expr, element])


def list_position(list_expr: Any, element: Any) -> FunctionCallExpression:
    """Returns the 1-based index of the first occurrence of element in list, or 0/NULL if not found."""
    return FunctionCallExpression("list_position", [list_expr, element])


def list_reverse(list_expr: Any) -> FunctionCallExpression:
    """Reverses the order of elements in a list."""
    return FunctionCallExpression("list_reverse", [list_expr])


def list_transform(list_expr: Any, lambda_expr: Any) -> FunctionCallExpression:
    """Transforms list elements using a lambda expression."""
    return FunctionCallExpression("list_transform", [list_expr, lambda_expr])


def list_reduce(list_expr: Any, lambda_expr: Any) -> FunctionCallExpression:
    """Reduces/folds list elements to a single value using a lambda expression."""
    return FunctionCallExpression("list_reduce", [list_expr, lambda_expr])


def list_dot_product(list1: Any, list2: Any) -> FunctionCallExpression:
    """Computes the dot product of two numeric vectors."""
    return FunctionCallExpression("list_dot_product", [list1, list2])


def list_inner_product(list1: Any, list2: Any) -> FunctionCallExpression:
    """Computes the inner product of two numeric vectors."""
    return FunctionCallExpression("list_inner_product", [list1, list2])


def list_cosine_similarity(list1: Any, list2: Any) -> FunctionCallExpression:
    """Computes the cosine similarity between two numeric vectors."""
    return FunctionCallExpression("list_cosine_similarity", [list1, list2])


def list_distance(list1: Any, list2: Any) -> FunctionCallExpression:
    """Computes the Cartesian L2 distance between two numeric vectors."""
    return FunctionCallExpression("list_distance", [list1, list2])
