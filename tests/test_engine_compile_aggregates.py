"""Aggregates and per-group tops beyond the golden cases: a parameter as K
through the library's parameter markers, and a grouped query built with the
library answering as pandas does."""

from __future__ import annotations

import pandas as pd

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.sql_postprocess import postprocess_sql
from korvo_duckdb.types import Integer

TOP_K = (
    "[9,,,[10,,,[1,name,e]][11,,,[6,top,'__DREV_PARAM_k__',[12,,,[1,dept,e]]"
    "[6,sort_keys,,[6,sort_key_DESC,,[1,salary,e]][6,sort_key_ASC,,[1,id,e]]]]]"
    "[12,,,][13,,,[0,e,Emp]][15,,,]]"
)


def test_a_parameter_as_per_group_k_is_bound_by_name(engine):
    engine.execute(
        "CREATE TABLE emp AS SELECT * FROM (VALUES (1, 'ann', 1, 100), (2, 'ben', 1, 90), "
        "(3, 'cat', 1, 80), (4, 'dan', 2, 70), (5, 'eve', 2, 60)) t(id, name, dept_id, salary)"
    )
    engine.execute("SELECT drev_register_concept('Emp', 'emp', 'id', '')").fetchall()
    for prop, column in (("name", "name"), ("salary", "salary")):
        engine.execute("SELECT drev_register_property('Emp', ?, ?)", [prop, column]).fetchall()
    engine.execute(
        "SELECT drev_register_relationship('Emp', 'dept', 'Dept', 'FK:dept_id')"
    ).fetchall()
    sql = engine.execute("SELECT drev_compile_ast(?)", [TOP_K]).fetchone()[0]
    assert sql.endswith("<= '__DREV_PARAM_k__'")
    runnable = postprocess_sql(sql)
    assert runnable.endswith("<= $k")
    for k, names in ((1, {"ann", "dan"}), (2, {"ann", "ben", "dan", "eve"})):
        assert {row[0] for row in engine.execute(runnable, {"k": k}).fetchall()} == names


def test_a_grouped_query_built_with_the_library_answers_as_pandas_does(model):
    Customer = model.Concept("Customer", identify_by={"id": Integer})
    Order = model.Concept("Order", identify_by={"oid": Integer})
    Order.amount = model.Property(f"{Order} has {Integer:amount}")
    Order.cust = model.Property(f"{Order} has {Integer:cust}")
    orders = pd.DataFrame(
        {"oid": [10, 11, 12, 13], "amount": [50, 70, -5, None], "cust": [1, 1, 2, 2]}
    )
    model.define(*(Customer.new(id=i) for i in (1, 2, 3)))
    model.define(
        *(
            Order.new(oid=r.oid, amount=None if pd.isna(r.amount) else int(r.amount), cust=r.cust)
            for r in orders.itertuples()
        )
    )
    query = model.where(Order.cust == Customer.id).select(
        Customer.id,
        AggregateExpression("sum", Order.amount).per(Customer),
        AggregateExpression("count", Order).per(Customer),
    )
    got = query.to_df()
    grouped = orders.groupby("cust")
    expected = pd.DataFrame(
        {
            "id": grouped.size().index,
            "sum": grouped["amount"].sum().values,
            "count": grouped.size().values,
        }
    )
    got = got.sort_values("id").reset_index(drop=True)
    assert got.iloc[:, 0].tolist() == expected["id"].tolist()
    assert got.iloc[:, 1].astype(float).tolist() == expected["sum"].astype(float).tolist()
    assert got.iloc[:, 2].tolist() == expected["count"].tolist()
