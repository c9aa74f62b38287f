// The statement of an edge read: a compiled query's pairs fed to one
// aggregate that answers them as whole arrays.
//
//   WITH drev_graph_kept AS MATERIALIZED (<the graph's key, and whether to read>)
//   SELECT e.e['keys'] AS keys, e.e['sources'] AS sources, e.e['targets'] AS targets
//     FROM (SELECT drev_graph_edges(i.kind, i.a, i.b, i.graph, i.read) AS e
//             FROM ((SELECT 0 AS kind, CAST(q.src AS <key>) AS a, ... FROM (<query, gated>) AS q)
//                   UNION ALL (SELECT 1, NULL, NULL, k.graph, k.read FROM drev_graph_kept AS k)) AS i) AS e
//
// The query's table scans are gated as a graph algorithm's are
// (lower_kept_graph.cpp), so the key is computed in the caller's statement
// and its transaction, and the pairs are read only when the engine holds no
// list built from the same rows.
#include "compiler/edge_read.hpp"

#include "compiler/lower.hpp"
#include "compiler/printer.hpp"
#include "graph/edge_read_sql.hpp"

namespace drev {

namespace {

const std::vector<std::string> kEdgeReadColumns = {"kind", "a", "b", "graph", "read"};

plan::RelPtr DerivedTable(std::unique_ptr<plan::Statement> statement, const std::string &alias) {
	auto derived = std::make_unique<plan::Rel>();
	derived->kind = plan::RelKind::SetOperation;
	derived->set_op = plan::SetOpKind::UnionAll;
	derived->members.push_back(std::move(statement));
	derived->alias = alias;
	return derived;
}

plan::ScalarPtr ArrayField(const std::string &alias, const std::string &column, const char *field) {
	auto subscript = std::make_unique<plan::Scalar>();
	subscript->kind = plan::ScalarKind::Subscript;
	subscript->args.push_back(plan::MakeColumn(alias, column));
	subscript->args.push_back(TextLiteral(field));
	return subscript;
}

} // namespace

std::string EdgeReadSql(plan::Statement query, const std::string &key_type) {
	if (key_type != "BIGINT" && key_type != "VARCHAR") {
		throw CompileError("drev: an edge read casts its keys to BIGINT or VARCHAR, not '" + key_type + "'");
	}
	if (!query.root || query.root->kind != plan::RelKind::Project || query.root->items.size() != 2 ||
	    query.root->items[0].name.empty() || query.root->items[1].name.empty()) {
		throw CompileError("drev: an edge read's query selects two named columns, the source and the target key "
		                   "of each pair");
	}
	const std::string source = query.root->items[0].name, target = query.root->items[1].name;
	auto statement = std::make_unique<plan::Statement>(std::move(query));
	// Generated names are ones the query's own text does not hold.
	const std::string taken = PrintSql(*statement);
	size_t made = 0;
	auto unique_alias = [&made, &taken](const std::string &hint) {
		std::string alias;
		do {
			alias = hint + "_er" + std::to_string(made++);
		} while (taken.find(alias) != std::string::npos);
		return alias;
	};
	KeptGraphGate gate = GateGraphReads({statement.get()}, std::string("edges:") + key_type, unique_alias);

	const std::string pairs_alias = unique_alias("drev_edge_pairs"), input_alias = unique_alias("drev_edge_input"),
	                  answer_alias = unique_alias("drev_edge_answer");
	auto input = std::make_unique<plan::Rel>();
	input->kind = plan::RelKind::SetOperation;
	input->set_op = plan::SetOpKind::UnionAll;
	input->alias = input_alias;
	{
		std::vector<plan::ScalarPtr> values;
		values.push_back(NumberLiteral(graph::kEdgeReadPairRow));
		values.push_back(plan::MakeCast(plan::MakeColumn(pairs_alias, source), key_type));
		values.push_back(plan::MakeCast(plan::MakeColumn(pairs_alias, target), key_type));
		values.push_back(NullLiteral());
		values.push_back(NullLiteral());
		input->members.push_back(ProjectedMember(std::move(values), kEdgeReadColumns, DerivedTable(std::move(statement), pairs_alias)));
	}
	{
		std::vector<plan::ScalarPtr> values;
		values.push_back(NumberLiteral(graph::kEdgeReadOptionsRow));
		values.push_back(NullLiteral());
		values.push_back(NullLiteral());
		plan::RelPtr from = std::make_unique<plan::Rel>();
		if (gate.kept) {
			const std::string kept_alias = unique_alias("drev_graph_kept_row");
			values.push_back(plan::MakeColumn(kept_alias, "graph"));
			values.push_back(plan::MakeColumn(kept_alias, "read"));
			from = plan::MakeScan({gate.name}, kept_alias);
		} else {
			values.push_back(NullLiteral());
			values.push_back(NullLiteral());
		}
		input->members.push_back(ProjectedMember(std::move(values), kEdgeReadColumns, std::move(from)));
	}

	std::vector<plan::ScalarPtr> arguments;
	arguments.push_back(plan::MakeCast(plan::MakeColumn(input_alias, "kind"), "INTEGER"));
	arguments.push_back(plan::MakeColumn(input_alias, "a"));
	arguments.push_back(plan::MakeColumn(input_alias, "b"));
	arguments.push_back(plan::MakeCast(plan::MakeColumn(input_alias, "graph"), "VARCHAR"));
	arguments.push_back(plan::MakeCast(plan::MakeColumn(input_alias, "read"), "BOOLEAN"));
	auto aggregate_call = std::make_unique<plan::Scalar>();
	aggregate_call->kind = plan::ScalarKind::Aggregate;
	aggregate_call->name = graph::kEdgesFunction;
	aggregate_call->args = std::move(arguments);
	auto answer = plan::MakeUnary(plan::RelKind::Project, plan::MakeUnary(plan::RelKind::Aggregate, std::move(input)));
	answer->items.push_back({std::move(aggregate_call), "e"});
	answer->alias = answer_alias;

	auto columns = plan::MakeUnary(plan::RelKind::Project, std::move(answer));
	for (const char *field : {graph::kEdgeReadKeys, graph::kEdgeReadSources, graph::kEdgeReadTargets}) {
		columns->items.push_back({ArrayField(answer_alias, "e", field), field});
	}
	plan::Statement out;
	if (gate.kept) {
		out.ctes.push_back(std::move(gate.cte));
	}
	out.root = std::move(columns);
	return PrintSql(out);
}

} // namespace drev
