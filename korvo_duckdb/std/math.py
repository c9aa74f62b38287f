# Numeric functions: rounding, roots, powers, logarithms, trigonometry, bitwise operations.
#
# Every function builds a call node that the engine resolves when the query is
# compiled; nothing numeric is computed here. `acot`, `coth` and `acoth` are
# composed from other nodes, because the database has no function of their own.

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import FunctionCallExpression


def floor(val: Any) -> FunctionCallExpression:
    """The largest integer less than or equal to the value."""
    return FunctionCallExpression("floor", [val])


def ceil(val: Any) -> FunctionCallExpression:
    """The smallest integer greater than or equal to the value."""
    return FunctionCallExpression("ceil", [val])


def abs(val: Any) -> FunctionCallExpression:
    """The absolute value."""
    return FunctionCallExpression("abs", [val])


def sqrt(val: Any) -> FunctionCallExpression:
    """The square root."""
    return FunctionCallExpression("sqrt", [val])


def exp(val: Any) -> FunctionCallExpression:
    """e raised to the power of the value."""
    return FunctionCallExpression("exp", [val])


def sin(val: Any) -> FunctionCallExpression:
    """The sine of an angle in radians."""
    return FunctionCallExpression("sin", [val])


def cos(val: Any) -> FunctionCallExpression:
    """The cosine of an angle in radians."""
    return FunctionCallExpression("cos", [val])


def tan(val: Any) -> FunctionCallExpression:
    """The tangent of an angle in radians."""
    return FunctionCallExpression("tan", [val])


def asin(val: Any) -> FunctionCallExpression:
    """The arcsine, in radians."""
    return FunctionCallExpression("asin", [val])


def acos(val: Any) -> FunctionCallExpression:
    """The arccosine, in radians."""
    return FunctionCallExpression("acos", [val])


def atan(val: Any) -> FunctionCallExpression:
    """The arctangent, in radians."""
    return FunctionCallExpression("atan", [val])


def sinh(val: Any) -> FunctionCallExpression:
    """The hyperbolic sine."""
    return FunctionCallExpression("sinh", [val])


def cosh(val: Any) -> FunctionCallExpression:
    """The hyperbolic cosine."""
    return FunctionCallExpression("cosh", [val])


def tanh(val: Any) -> FunctionCallExpression:
    """The hyperbolic tangent."""
    return FunctionCallExpression("tanh", [val])


def factorial(val: Any) -> FunctionCallExpression:
    """The factorial of an integer value."""
    return FunctionCallExpression("factorial", [val])


def isnan(val: Any) -> FunctionCallExpression:
    """True if the value is NaN."""
    return FunctionCallExpression("isnan", [val])


def isinf(val: Any) -> FunctionCallExpression:
    """True if the value is positive or negative infinity."""
    return FunctionCallExpression("isinf", [val])


def log(val: Any) -> FunctionCallExpression:
    """The natural logarithm."""
    return FunctionCallExpression("log", [val])


def ln(val: Any) -> FunctionCallExpression:
    """The natural logarithm."""
    return FunctionCallExpression("ln", [val])


def log10(val: Any) -> FunctionCallExpression:
    """The base-10 logarithm."""
    return FunctionCallExpression("log10", [val])


def log2(val: Any) -> FunctionCallExpression:
    """The base-2 logarithm."""
    return FunctionCallExpression("log2", [val])


def radians(degrees: Any) -> FunctionCallExpression:
    """Converts degrees to radians."""
    return FunctionCallExpression("radians", [degrees])


def degrees(radians: Any) -> FunctionCallExpression:
    """Converts radians to degrees."""
    return FunctionCallExpression("degrees", [radians])


def sign(val: Any) -> FunctionCallExpression:
    """The sign of the value (-1, 0, or 1)."""
    return FunctionCallExpression("sign", [val])


def acosh(val: Any) -> FunctionCallExpression:
    """The inverse hyperbolic cosine."""
    return FunctionCallExpression("acosh", [val])


def asinh(val: Any) -> FunctionCallExpression:
    """The inverse hyperbolic sine."""
    return FunctionCallExpression("asinh", [val])


def atanh(val: Any) -> FunctionCallExpression:
    """The inverse hyperbolic tangent."""
    return FunctionCallExpression("atanh", [val])


def cbrt(val: Any) -> FunctionCallExpression:
    """The cube root."""
    return FunctionCallExpression("cbrt", [val])


def cot(val: Any) -> FunctionCallExpression:
    """The cotangent of an angle in radians."""
    return FunctionCallExpression("cot", [val])


def gamma(val: Any) -> FunctionCallExpression:
    """The gamma function."""
    return FunctionCallExpression("gamma", [val])


def lgamma(val: Any) -> FunctionCallExpression:
    """The logarithm of the absolute value of the gamma function."""
    return FunctionCallExpression("lgamma", [val])


def bitwise_not(expr: Any) -> FunctionCallExpression:
    """The bitwise NOT (~) of an integer."""
    return FunctionCallExpression("bitwise_not", [expr])


def round(val: Any, precision: Any) -> FunctionCallExpression:
    """Rounds a numeric value to `precision` decimal places."""
    return FunctionCallExpression("round", [val, precision])


def pow(base: Any, exponent: Any) -> FunctionCallExpression:
    """`base` raised to the power of `exponent`."""
    return FunctionCallExpression("pow", [base, exponent])


def maximum(a: Any, b: Any) -> FunctionCallExpression:
    """The larger of `a` and `b`."""
    return FunctionCallExpression("maximum", [a, b])


def minimum(a: Any, b: Any) -> FunctionCallExpression:
    """The smaller of `a` and `b`."""
    return FunctionCallExpression("minimum", [a, b])


def modulo(a: Any, b: Any) -> FunctionCallExpression:
    """The remainder of `a` divided by `b`."""
    return FunctionCallExpression("modulo", [a, b])


def bitwise_and(expr1: Any, expr2: Any) -> FunctionCallExpression:
    """The bitwise AND (&) of two integers."""
    return FunctionCallExpression("bitwise_and", [expr1, expr2])


def bitwise_or(expr1: Any, expr2: Any) -> FunctionCallExpression:
    """The bitwise OR (|) of two integers."""
    return FunctionCallExpression("bitwise_or", [expr1, expr2])


def bitwise_xor(expr1: Any, expr2: Any) -> FunctionCallExpression:
    """The bitwise XOR of two integers."""
    return FunctionCallExpression("bitwise_xor", [expr1, expr2])


def bitwise_shift_left(expr: Any, shift: Any) -> FunctionCallExpression:
    """The integer `expr` shifted left (<<) by `shift` bits."""
    return FunctionCallExpression("bitwise_shift_left", [expr, shift])


def bitwise_shift_right(expr: Any, shift: Any) -> FunctionCallExpression:
    """The integer `expr` shifted right (>>) by `shift` bits."""
    return FunctionCallExpression("bitwise_shift_right", [expr, shift])


def clip(val: Any, min_val: Any, max_val: Any) -> FunctionCallExpression:
    """`val` clipped to the closed range from `min_val` to `max_val`."""
    return FunctionCallExpression("clip", [val, min_val, max_val])


def isclose(a: Any, b: Any, tol: Any = 1e-09) -> FunctionCallExpression:
    """True if `a` and `b` are within tol of each other: ``isclose(p.x, 0.3, 1e-6)``."""
    return FunctionCallExpression("isclose", [a, b, tol])


def haversine(lat1: Any, lon1: Any, lat2: Any, lon2: Any) -> FunctionCallExpression:
    """Great-circle distance in kilometers between (lat1, lon1) and (lat2, lon2), in degrees."""
    return FunctionCallExpression("haversine", [lat1, lon1, lat2, lon2])


def pi() -> FunctionCallExpression:
    """The value of pi."""
    return FunctionCallExpression("pi", [])


def random() -> FunctionCallExpression:
    """A pseudo-random value in the range [0.0, 1.0)."""
    return FunctionCallExpression("random", [])


def urand() -> FunctionCallExpression:
    """A uniformly distributed pseudo-random double in the range [0.0, 1.0)."""
    return FunctionCallExpression("urand", [])


def coalesce(*args: Any) -> FunctionCallExpression:
    """The first argument that is not NULL; NULL if all are NULL.

    Use it rather than ``x | 0`` whenever the value being defaulted is itself a
    compound expression: the engine reads ``|`` on an arithmetic node as a
    logical OR, so ``(a * b) | 0`` is an SQL OR, while
    ``coalesce(a * b, 0)`` is the default it looks like.
    """
    return FunctionCallExpression("coalesce", list(args))


def least(*args: Any) -> FunctionCallExpression:
    """The smallest of the arguments."""
    return FunctionCallExpression("least", list(args))


def greatest(*args: Any) -> FunctionCallExpression:
    """The largest of the arguments."""
    return FunctionCallExpression("greatest", list(args))


def acot(val: Any) -> Any:
    """The arccotangent, continuous over (0, pi): built as ``pi() / 2 - atan(val)``."""
    return pi() / 2 - atan(val)


def coth(val: Any) -> Any:
    """The hyperbolic cotangent: built as ``1 / tanh(val)``."""
    return 1 / tanh(val)


def acoth(val: Any) -> FunctionCallExpression:
    """The inverse hyperbolic cotangent, defined where abs(val) > 1: ``atanh(1 / val)``.

    A plain number's reciprocal is taken at once (``acoth(2)`` is ``atanh(0.5)``),
    so a plain zero fails here with ZeroDivisionError.
    """
    return atanh(1 / val)
