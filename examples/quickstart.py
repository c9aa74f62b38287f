"""Quickstart: a small model of people and companies, its facts, and questions answered.

Run with `make demo`. Each question is built in the DSL, compiled by the drev
engine to SQL and answered by DuckDB; the answers are pandas DataFrames.
"""

from korvo_duckdb import Integer, Model, Parameter, String, except_, intersect, union


def main() -> None:
    model = Model("quickstart")
    print("engine loaded:", model.extension_loaded)

    # The model: concepts with identities, properties and a relationship, by readings.
    person = model.Concept("Person", identify_by={"id": Integer})
    company = model.Concept("Company", identify_by={"code": String})
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    company.name = model.Property(f"{company} has {String:name}")
    person.employer = model.Property(f"{person} works at {company:employer}")
    person.knows = model.Relationship(f"{person} knows {person:friend}")

    # The facts.
    model.define(company.new(code="AC", name="Acme"), company.new(code="BO", name="Bolt"))
    staff = [(1, "Ada", 36, "AC"), (2, "Bo", 20, "BO"), (3, "Cy", 50, "AC"), (4, "Di", 41, "BO")]
    model.define(*(person.new(id=i, name=n, age=a, employer=e) for i, n, a, e in staff))
    model.define(person.new(id=2, knows=1), person.new(id=3, knows=2), person.new(id=4, knows=1))

    ask("Who is over 30?", model.where(person.age > 30).select(person.name, person.age))
    ask(
        "Who works at Acme?",
        model.where(person.employer.name == "Acme").select(person.name),
    )
    ask(
        "Who knows someone who knows Ada?",
        model.where(person.knows.knows.name == "Ada").select(person.name),
    )
    ask(
        "Who knows someone at Bolt, and where do they work?",
        model.where(person.knows.employer.name == "Bolt").select(
            person.name, person.employer.name.alias("works_at")
        ),
    )

    old = model.where(person.age > 40).select(person.name)
    at_acme = model.where(person.employer.name == "Acme").select(person.name)
    ask("Over 40 or at Acme (union):", union(old, at_acme))
    ask("Over 40 and at Acme (intersect):", intersect(old, at_acme))
    ask("Over 40 but not at Acme (except):", except_(old, at_acme))

    # A parameter is bound when the query runs; to_sql shows it as $name.
    older_than = model.where(person.age > Parameter("min_age")).select(person.name)
    print("\nWho is older than $min_age = 40?")
    print(older_than.to_df({"min_age": 40}).to_string(index=False))
    sql = older_than.to_sql()
    print("its SQL:", sql)
    print("run by hand:", model.con.execute(sql, {"min_age": 40}).fetchall())

    print("\nAs records:", model.where(person.age < 30).select(person.name, person.age).to_dict())


def ask(question: str, query) -> None:
    print(f"\n{question}")
    print(query.to_df().to_string(index=False))


if __name__ == "__main__":
    main()
