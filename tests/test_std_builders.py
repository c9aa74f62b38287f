"""Every plain builder of the standard library: the node it makes, by position and by name.

One row per builder: where it lives, its parameters in order and the function
name its node carries. Each argument is a distinct object, so the test sees
that the node holds the caller's values themselves, in parameter order.
"""

from __future__ import annotations

import importlib
import inspect

import pytest

from korvo_duckdb.expression import FunctionCallExpression

# (module, builder, parameters in order, node function name)
BUILDERS = [
    ("system", "current_query", [], "current_query"),
    ("system", "current_schema", [], "current_schema"),
    ("system", "current_user", [], "current_user"),
    ("system", "version", [], "version"),
    ("system", "txid_current", [], "txid_current"),
    *[
        ("math", name, [param], name)
        for name, param in [
            ("floor", "val"), ("ceil", "val"), ("abs", "val"), ("sqrt", "val"),
            ("exp", "val"), ("sin", "val"), ("cos", "val"), ("tan", "val"),
            ("asin", "val"), ("acos", "val"), ("atan", "val"), ("sinh", "val"),
            ("cosh", "val"), ("tanh", "val"), ("factorial", "val"), ("isnan", "val"),
            ("isinf", "val"), ("log", "val"), ("ln", "val"), ("log10", "val"),
            ("log2", "val"), ("radians", "degrees"), ("degrees", "radians"),
            ("sign", "val"), ("acosh", "val"), ("asinh", "val"), ("atanh", "val"),
            ("cbrt", "val"), ("cot", "val"), ("gamma", "val"), ("lgamma", "val"),
            ("bitwise_not", "expr"),
        ]
    ],
    ("math", "round", ["val", "precision"], "round"),
    ("math", "pow", ["base", "exponent"], "pow"),
    ("math", "maximum", ["a", "b"], "maximum"),
    ("math", "minimum", ["a", "b"], "minimum"),
    ("math", "modulo", ["a", "b"], "modulo"),
    ("math", "bitwise_and", ["expr1", "expr2"], "bitwise_and"),
    ("math", "bitwise_or", ["expr1", "expr2"], "bitwise_or"),
    ("math", "bitwise_xor", ["expr1", "expr2"], "bitwise_xor"),
    ("math", "bitwise_shift_left", ["expr", "shift"], "bitwise_shift_left"),
    ("math", "bitwise_shift_right", ["expr", "shift"], "bitwise_shift_right"),
    ("math", "clip", ["val", "min_val", "max_val"], "clip"),
    ("math", "isclose", ["a", "b", "tol"], "isclose"),
    ("math", "haversine", ["lat1", "lon1", "lat2", "lon2"], "haversine"),
    ("math", "pi", [], "pi"),
    ("math", "random", [], "random"),
    ("math", "urand", [], "urand"),
    ("strings", "length", ["expr"], "length"),
    ("strings", "lower", ["expr"], "lower"),
    ("strings", "upper", ["expr"], "upper"),
    ("strings", "strip", ["expr"], "strip"),
    ("strings", "concat", ["expr1", "expr2"], "concat"),
    ("strings", "join", ["exprs", "separator"], "join"),
    ("strings", "replace", ["expr", "old", "new"], "replace"),
    ("strings", "like", ["expr", "pattern"], "like"),
    ("strings", "startswith", ["expr", "prefix"], "startswith"),
    ("strings", "endswith", ["expr", "suffix"], "endswith"),
    ("strings", "split_part", ["expr", "delim", "part"], "split_part"),
    ("strings", "contains", ["expr", "search_expr"], "contains"),
    ("strings", "substring", ["expr", "start", "length"], "substring"),
    ("strings", "levenshtein", ["expr1", "expr2"], "levenshtein"),
    ("strings", "split", ["expr", "delim"], "split"),
    ("strings", "regex_match", ["expr", "pattern"], "regex_match"),
    ("strings", "soundex", ["expr"], "soundex"),
    ("strings", "instr", ["string", "substring"], "instr"),
    ("strings", "left", ["string", "count"], "left"),
    ("strings", "right", ["string", "count"], "right"),
    ("strings", "lpad", ["string", "width", "pad_string"], "lpad"),
    ("strings", "rpad", ["string", "width", "pad_string"], "rpad"),
    ("strings", "trim", ["string", "characters"], "trim"),
    ("strings", "ltrim", ["string", "characters"], "ltrim"),
    ("strings", "rtrim", ["string", "characters"], "rtrim"),
    ("strings", "md5", ["string"], "md5"),
    ("strings", "sha256", ["string"], "sha256"),
    ("strings", "reverse", ["string"], "reverse"),
    ("strings", "repeat", ["string", "count"], "repeat"),
    ("strings", "ascii", ["string"], "ascii"),
    ("strings", "chr", ["code"], "chr"),
    ("strings", "ilike", ["expr", "pattern"], "ilike"),
    ("strings", "glob", ["expr", "pattern"], "glob"),
    *[("datetime", name, ["val"], name) for name in ("year", "month", "day")],
    *[
        ("datetime", name, ["n"], name)
        for name in (
            "days", "hours", "minutes", "seconds", "milliseconds", "microseconds",
            "weeks", "months", "years",
        )
    ],
    ("datetime", "now", [], "now"),
    ("datetime", "current_date", [], "current_date"),
    ("datetime", "current_time", [], "current_time"),
    ("datetime", "date_trunc", ["part", "field"], "date_trunc"),
    ("datetime", "date_diff", ["part", "start", "end"], "date_diff"),
    ("datetime", "age", ["timestamp1", "timestamp2"], "age"),
    ("datetime", "epoch", ["timestamp"], "epoch"),
    ("datetime", "strftime", ["timestamp_expr", "format_expr"], "strftime"),
    ("datetime", "strptime", ["string_expr", "format_expr"], "strptime"),
    ("numbers", "hash", ["val"], "hash"),
    ("numbers", "cast", ["val", "type_name"], "cast"),
    ("numbers", "try_cast", ["val", "type_name"], "try_cast"),
    ("numbers", "parse_uuid", ["val"], "parse_uuid"),
    ("numbers", "uuid_to_string", ["val"], "uuid_to_string"),
    ("numbers", "float", ["val"], "float"),
    ("numbers", "parse_float", ["val"], "parse_float"),
    ("numbers", "parse_int64", ["val"], "parse_int64"),
    ("numbers", "parse_int128", ["val"], "parse_int128"),
    ("numbers", "decimal", ["val", "precision", "scale"], "decimal"),
    ("numbers", "parse_decimal", ["val", "precision", "scale"], "parse_decimal"),
    ("regex", "match", ["expr", "pattern"], "regex_match_anchored"),
    ("regex", "search", ["expr", "pattern"], "regex_search"),
    ("regex", "fullmatch", ["expr", "pattern"], "regex_fullmatch"),
    ("regex", "findall", ["expr", "pattern"], "regex_findall"),
    ("regex", "sub", ["expr", "pattern", "replacement"], "regex_sub"),
    ("regex", "regexp_extract", ["expr", "pattern", "group"], "regexp_extract"),
    ("regex", "regexp_escape", ["expr"], "regexp_escape"),
    ("regex", "regexp_split_to_array", ["expr", "pattern"], "regexp_split_to_array"),
    ("list", "list_append", ["list_expr", "element"], "list_append"),
    ("list", "list_prepend", ["element", "list_expr"], "list_prepend"),
    ("list", "list_concat", ["list1", "list2"], "list_concat"),
    ("list", "list_slice", ["list_expr", "start", "end"], "list_slice"),
    ("list", "list_sort", ["list_expr"], "list_sort"),
    ("list", "list_distinct", ["list_expr"], "list_distinct"),
    ("list", "list_filter", ["list_expr", "lambda_expr"], "list_filter"),
    ("list", "list_contains", ["list_expr", "element"], "list_contains"),
    ("list", "list_position", ["list_expr", "element"], "list_position"),
    ("list", "list_reverse", ["list_expr"], "list_reverse"),
    ("list", "list_transform", ["list_expr", "lambda_expr"], "list_transform"),
    ("list", "list_reduce", ["list_expr", "lambda_expr"], "list_reduce"),
    ("list", "list_dot_product", ["list1", "list2"], "list_dot_product"),
    ("list", "list_inner_product", ["list1", "list2"], "list_inner_product"),
    ("list", "list_cosine_similarity", ["list1", "list2"], "list_cosine_similarity"),
    ("list", "list_distance", ["list1", "list2"], "list_distance"),
    ("map", "map", ["keys_expr", "values_expr"], "map"),
    ("map", "map_keys", ["map_expr"], "map_keys"),
    ("map", "map_values", ["map_expr"], "map_values"),
    ("map", "map_from_entries", ["entries_list_expr"], "map_from_entries"),
    ("map", "map_entries", ["map_expr"], "map_entries"),
    ("map", "element_at", ["map_expr", "key_expr"], "element_at"),
    ("map", "cardinality", ["map_or_list_expr"], "cardinality"),
    ("json", "json_extract", ["json_expr", "path"], "json_extract"),
    ("json", "json_extract_string", ["json_expr", "path"], "json_extract_string"),
    ("json", "json_valid", ["json_expr"], "json_valid"),
    ("json", "json_type", ["json_expr"], "json_type"),
    ("json", "json_structure", ["json_expr"], "json_structure"),
    ("json", "json_keys", ["json_expr"], "json_keys"),
    ("struct", "struct_extract", ["struct_expr", "key"], "struct_extract"),
    ("union", "union_extract", ["union_expr", "member"], "union_extract"),
    ("union", "union_tag", ["union_expr"], "union_tag"),
    ("geometry", "st_point", ["x_expr", "y_expr"], "st_point"),
    ("geometry", "st_distance", ["geom1", "geom2"], "st_distance"),
    ("geometry", "st_area", ["geom_expr"], "st_area"),
    ("geometry", "st_intersects", ["geom1", "geom2"], "st_intersects"),
    ("geometry", "st_centroid", ["geom_expr"], "st_centroid"),
    ("geometry", "st_asgeojson", ["geom_expr"], "st_asgeojson"),
    ("geometry", "st_astext", ["geom_expr"], "st_astext"),
    ("geometry", "st_boundary", ["geom_expr"], "st_boundary"),
    ("geometry", "st_buffer", ["geom_expr", "distance"], "st_buffer"),
    ("geometry", "st_contains", ["geom1", "geom2"], "st_contains"),
    ("geometry", "st_equals", ["geom1", "geom2"], "st_equals"),
    ("geometry", "st_x", ["geom_expr"], "st_x"),
    ("geometry", "st_y", ["geom_expr"], "st_y"),
    ("blob", "encode", ["string_expr"], "encode"),
    ("blob", "decode", ["blob_expr", "encoding"], "decode"),
    ("blob", "base64", ["blob_expr"], "base64"),
    ("blob", "from_base64", ["string_expr"], "from_base64"),
    ("blob", "hex", ["blob_expr"], "hex"),
    ("blob", "unhex", ["string_expr"], "unhex"),
    ("bitstring", "bit_count", ["integer_expr"], "bit_count"),
    ("bitstring", "bit_position", ["substring_expr", "bitstring_expr"], "bit_position"),
    ("bitstring", "get_bit", ["bitstring_expr", "index_expr"], "get_bit"),
    ("bitstring", "set_bit", ["bitstring_expr", "index_expr", "state_expr"], "set_bit"),
    ("enum_module", "enum_range", ["enum_val"], "enum_range"),
    ("enum_module", "enum_first", ["enum_val"], "enum_first"),
    ("enum_module", "enum_last", ["enum_val"], "enum_last"),
    ("enum_module", "enum_code", ["enum_val"], "enum_code"),
]  # fmt: skip


class Arg:
    """A distinct stand-in for whatever a caller passes (an expression, a parameter)."""

    def __init__(self, name: str) -> None:
        self.name = name

    def __repr__(self) -> str:
        return f"<{self.name}>"


def builder(module: str, name: str):
    return getattr(importlib.import_module(f"korvo_duckdb.std.{module}"), name)


def assert_holds(node, func_name, args):
    assert type(node) is FunctionCallExpression
    assert node.func_name == func_name
    assert len(node.args) == len(args)
    assert all(got is want for got, want in zip(node.args, args, strict=True)), node.args


@pytest.mark.parametrize(("module", "name", "params", "func_name"), BUILDERS)
def test_builder_puts_the_callers_values_in_parameter_order(module, name, params, func_name):
    fn = builder(module, name)
    assert list(inspect.signature(fn).parameters) == params
    values = [Arg(p) for p in params]
    by_position = fn(*values)
    assert_holds(by_position, func_name, values)
    # Keywords given in reverse still land in parameter order.
    by_name = fn(**dict(reversed(list(zip(params, values, strict=True)))))
    assert_holds(by_name, func_name, values)
    assert by_name is not by_position and by_name.args is not by_position.args


@pytest.mark.parametrize(("module", "name", "params", "func_name"), BUILDERS)
def test_builder_refuses_a_surplus_argument(module, name, params, func_name):
    with pytest.raises(TypeError):
        builder(module, name)(*[Arg(p) for p in params], Arg("surplus"))


def test_every_public_function_of_the_builder_modules_is_in_the_table():
    listed = {(module, name) for module, name, _, _ in BUILDERS}
    special = {
        ("math", "coalesce"), ("math", "least"), ("math", "greatest"),
        ("math", "acot"), ("math", "coth"), ("math", "acoth"),
        ("datetime", "date"), ("datetime", "datetime"),
        ("numbers", "raw_source"), ("numbers", "precision"), ("numbers", "scale"),
        ("numbers", "digits_to_bits"), ("numbers", "size"), ("numbers", "is_number"),
        ("numbers", "parse"),
        ("list", "list_value"), ("json", "json_array"), ("json", "json_object"),
        ("struct", "struct_pack"), ("union", "union_value"),
    }  # fmt: skip
    modules = {module for module, _, _, _ in BUILDERS}
    public = {
        (module, name)
        for module in modules
        for name, value in vars(importlib.import_module(f"korvo_duckdb.std.{module}")).items()
        if inspect.isfunction(value)
        and value.__module__ == f"korvo_duckdb.std.{module}"
        and not name.startswith("_")
    }
    assert public == listed | special


@pytest.mark.parametrize(
    ("module", "name", "given", "func_name", "node_args"),
    [
        # Defaults stand in the node like passed values.
        ("math", "isclose", ("a", "b"), "isclose", ["a", "b", 1e-09]),
        ("strings", "lpad", ("s", 5), "lpad", ["s", 5, " "]),
        ("strings", "rpad", ("s", 5), "rpad", ["s", 5, " "]),
        ("regex", "regexp_extract", ("s", "p"), "regexp_extract", ["s", "p", 0]),
        ("blob", "decode", ("b",), "decode", ["b", "utf-8"]),
        # None stays in its place unless the builder drops it.
        ("math", "isclose", ("a", "b", None), "isclose", ["a", "b", None]),
        ("math", "round", ("x", 0), "round", ["x", 0]),
        ("regex", "regexp_extract", ("s", "p", None), "regexp_extract", ["s", "p", None]),
        ("blob", "decode", ("b", None), "decode", ["b", None]),
        ("list", "list_slice", ("l", None, 3), "list_slice", ["l", None, 3]),
        ("geometry", "st_buffer", ("g", None), "st_buffer", ["g", None]),
        ("geometry", "st_buffer", ("g", 0), "st_buffer", ["g", 0]),
        ("bitstring", "set_bit", ("b", 0, 2), "set_bit", ["b", 0, 2]),
        # The optional last argument of these is dropped when it is None, and only then.
        ("strings", "substring", ("s", 0), "substring", ["s", 0]),
        ("strings", "substring", ("s", 1, None), "substring", ["s", 1]),
        ("strings", "substring", ("s", 1, 0), "substring", ["s", 1, 0]),
        ("strings", "trim", ("s",), "trim", ["s"]),
        ("strings", "trim", ("s", None), "trim", ["s"]),
        ("strings", "trim", ("s", ""), "trim", ["s", ""]),
        ("strings", "ltrim", ("s", None), "ltrim", ["s"]),
        ("strings", "ltrim", ("s", ""), "ltrim", ["s", ""]),
        ("strings", "rtrim", ("s", None), "rtrim", ["s"]),
        ("strings", "rtrim", ("s", "x"), "rtrim", ["s", "x"]),
        ("datetime", "age", ("t",), "age", ["t"]),
        ("datetime", "age", ("t", None), "age", ["t"]),
        ("datetime", "age", ("t", 0), "age", ["t", 0]),
        ("datetime", "date_diff", ("day", "a", "b"), "date_diff", ["day", "a", "b"]),
        # Variadic builders take their positional arguments one by one.
        ("math", "coalesce", (), "coalesce", []),
        ("math", "coalesce", ("a", None, 0), "coalesce", ["a", None, 0]),
        ("math", "least", ("a", "b"), "least", ["a", "b"]),
        ("math", "greatest", ("a", "b"), "greatest", ["a", "b"]),
        ("list", "list_value", (), "list_value", []),
        ("list", "list_value", ("a", "b", "c"), "list_value", ["a", "b", "c"]),
        ("json", "json_array", (), "json_array", []),
        ("json", "json_array", (["a", "b"],), "json_array", [["a", "b"]]),
        # Nothing is sorted or normalised.
        ("list", "list_distance", ("b", "a"), "list_distance", ["b", "a"]),
        ("geometry", "st_contains", ("B", "A"), "st_contains", ["B", "A"]),
        ("geometry", "st_point", (1.5, -2), "st_point", [1.5, -2]),
        ("numbers", "decimal", ("x", 2, 10), "decimal", ["x", 2, 10]),
        ("numbers", "cast", ("x", "integr"), "cast", ["x", "integr"]),
    ],
)
def test_defaults_dropped_arguments_and_variadic_calls(module, name, given, func_name, node_args):
    node = builder(module, name)(*given)
    assert type(node) is FunctionCallExpression
    assert (node.func_name, node.args) == (func_name, node_args)


def test_variadic_builders_take_no_keywords_and_copy_their_arguments():
    from korvo_duckdb.std import json_module, list_module, math

    variadic = (math.coalesce, math.least, math.greatest, list_module.list_value)
    for fn in (*variadic, json_module.json_array):
        with pytest.raises(TypeError):
            fn(a=1)
    first, second = list_module.list_value(1), list_module.list_value(1)
    assert first is not second and first.args is not second.args


@pytest.mark.parametrize(
    ("module", "name", "given"),
    [
        ("math", "round", ("x",)),
        ("math", "pi", (1,)),
        ("strings", "concat", ("a", "b", "c")),
        ("strings", "strip", ("a", "b")),
        ("list", "list_slice", ("l", 1)),
        ("map", "element_at", ("m",)),
        ("blob", "encode", ("s", "utf-8")),
        ("datetime", "datetime", (2024, 1, 2, 3, 4, 5, "UTC", "extra")),
    ],
)
def test_wrong_argument_counts_are_the_hosts_error(module, name, given):
    with pytest.raises(TypeError):
        builder(module, name)(*given)
