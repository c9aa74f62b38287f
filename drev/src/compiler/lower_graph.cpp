// Lowering of graph-algorithm calls.
//
// A call's rows come from one aggregate (graph/algorithm_sql.hpp) that runs
// inside the query's own statement. Its input is one UNION ALL: the graph's
// edges (a query over the edge concept and its source and target
// relationships, lowered like any other), its nodes, the nodes the call's node
// sets name, and one row carrying the options. The aggregate answers a LIST
// of STRUCTs, which is unnested and spread into the call's result columns:
//
//   (SELECT r.r['a'] AS node, r.r['real'] AS score
//      FROM (SELECT unnest(drev_graph_algorithm('pagerank', ..., kind, a, b, weight)) AS r
//              FROM (<edges> UNION ALL SELECT 1, n.id, ... FROM node AS n UNION ALL ...) AS input) AS r) AS g
//
// A node argument is joined to its column by key; a value argument is bound
// to its column, or compared with it when something else binds it.
#include <algorithm>
#include <functional>
#include <optional>

#include "compiler/catalog_lookup.hpp"
#include "compiler/compile_error.hpp"
#include "compiler/lower.hpp"
#include "graph/algorithm_sql.hpp"
#include "graph/algorithms.hpp"

namespace drev {

namespace {

using bound::Expr;
using bound::ExprKind;

const std::vector<std::string> kInputColumns = {"kind", "a", "b", "weight", "edge", "graph", "read"};

Expr VariableOf(const std::string &alias, const std::string &concept_name) {
	Expr variable;
	variable.kind = ExprKind::Variable;
	variable.name = alias;
	variable.value = concept_name;
	return variable;
}

Expr NumberOf(int64_t value) {
	Expr literal;
	literal.kind = ExprKind::Literal;
	literal.literal = bound::LiteralKind::Number;
	literal.value = std::to_string(value);
	return literal;
}

Expr NullOf() {
	Expr literal;
	literal.kind = ExprKind::Literal;
	literal.literal = bound::LiteralKind::Null;
	return literal;
}

const char *ValueField(graph::ValueKind kind) {
	switch (kind) {
	case graph::ValueKind::Integer:
		return graph::kIntegerField;
	case graph::ValueKind::Float:
		return graph::kRealField;
	case graph::ValueKind::Boolean:
		return graph::kFlagField;
	case graph::ValueKind::None:
		break;
	}
	return nullptr;
}

// The key values a node set's narrowing names its scan's rows by, when it
// names them by key alone (key = value, ORs of those, IN lists), each as its
// literal's kind ('n' a number, 's' a text) and text; none for any other
// filter, or a text the kept answer's arguments could not carry.
std::optional<std::vector<std::string>> KeyValues(const plan::Scalar &narrowing, const std::string &alias,
                                                  const std::string &key) {
	std::vector<std::string> values;
	auto is_key = [&](const plan::Scalar &scalar) {
		return scalar.kind == plan::ScalarKind::Column && scalar.alias == alias && scalar.name == key;
	};
	auto take = [&](const plan::Scalar &scalar) {
		if (scalar.kind != plan::ScalarKind::Literal ||
		    scalar.text.find_first_of(std::string {graph::kKeptAnswerSeparator, graph::kKeptAnswerSetSeparator}) !=
		        std::string::npos) {
			return false;
		}
		if (scalar.literal == plan::LiteralKind::Number) {
			values.push_back("n" + scalar.text);
		} else if (scalar.literal == plan::LiteralKind::String) {
			values.push_back("s" + scalar.text);
		} else {
			return false;
		}
		return true;
	};
	std::function<bool(const plan::Scalar &)> names_keys = [&](const plan::Scalar &scalar) {
		switch (scalar.kind) {
		case plan::ScalarKind::Compare:
			return scalar.compare == plan::CompareOp::Eq &&
			       ((is_key(*scalar.args[0]) && take(*scalar.args[1])) ||
			        (is_key(*scalar.args[1]) && take(*scalar.args[0])));
		case plan::ScalarKind::Or:
			return std::all_of(scalar.args.begin(), scalar.args.end(),
			                   [&](const plan::ScalarPtr &arg) { return names_keys(*arg); });
		case plan::ScalarKind::In:
			return !scalar.negated && !scalar.args.empty() && is_key(*scalar.args[0]) &&
			       std::all_of(scalar.args.begin() + 1, scalar.args.end(),
			                   [&](const plan::ScalarPtr &arg) { return take(*arg); });
		default:
			return false;
		}
	};
	if (!names_keys(narrowing)) {
		return std::nullopt;
	}
	return values;
}

} // namespace

Unit *StatementLowerer::LowerGraphCall(const bound::Expr &call, Scope &scope) {
	auto done = graph_calls_.find(&call);
	if (done != graph_calls_.end()) {
		return done->second;
	}
	const bound::GraphCall &spec = *call.graph;
	const graph::AlgorithmShape *shape = graph::FindAlgorithm(call.name);
	if (!shape) {
		RefuseAt(call, "unknown graph algorithm '" + call.name + "'; the algorithms are " + graph::AlgorithmNames());
	}
	const size_t columns = shape->node_columns + (shape->value == graph::ValueKind::None ? 0 : 1);
	if (call.args.size() != columns || spec.columns.size() != columns) {
		RefuseAt(call, "graph algorithm '" + call.name + "' yields " + std::to_string(columns) +
		                   " columns, so a call of it takes " + std::to_string(columns) + " arguments, not " +
		                   std::to_string(call.args.size()));
	}
	for (size_t i = shape->node_columns; i < columns; ++i) {
		if (FindVariableOrNull(scope, call.args[i].name)) {
			RefuseAt(call, "argument " + std::to_string(i + 1) + " of graph algorithm '" + call.name +
			                   "' is its value: pass a value reference (Integer, Float or Boolean), not a concept");
		}
	}
	if (!spec.weighted && !spec.weight_relationship.empty()) {
		RefuseAt(call, "graph algorithm '" + call.name + "' runs over an unweighted graph that names the weight '" +
		                   spec.weight_relationship + "'; build the graph with weighted=True to use edge weights");
	}
	if (spec.weighted && spec.weight_relationship.empty()) {
		RefuseAt(call, "graph algorithm '" + call.name +
		                   "' runs over a weighted graph that names no weight relationship");
	}
	if (spec.src_relationship.empty() || spec.dst_relationship.empty()) {
		RefuseAt(call, "graph algorithm '" + call.name + "' runs over a graph whose edge concept '" +
		                   spec.edge_concept + "' names no source or destination relationship");
	}
	const ConceptEntry *node_entry = FindConcept(catalog_, spec.node_concept);
	if (!node_entry) {
		RefuseAt(call, "graph algorithm '" + call.name + "' runs over the node concept '" + spec.node_concept +
		                   "', which is not registered");
	}

	auto input = std::make_unique<plan::Rel>();
	input->kind = plan::RelKind::SetOperation;
	input->set_op = plan::SetOpKind::UnionAll;
	const std::string input_alias = UniqueAlias("drev_graph_input");
	input->alias = input_alias;

	// The edges: SELECT 0, src, dst, weight, edge FROM the edge concept, its
	// ends read as the keys its source and target relationships hold (an end
	// that is no row of the node concept is still a node of the graph).
	{
		const std::string edge = UniqueAlias("drev_graph_edge");
		auto query = std::make_unique<bound::Query>();
		query->concepts.push_back(VariableOf(edge, spec.edge_concept));
		query->projections.push_back(bound::MakeAlias("kind", NumberOf(graph::kEdgeRow)));
		query->projections.push_back(bound::MakeAlias("a", bound::MakeColumnRef(spec.src_relationship, edge)));
		query->projections.push_back(bound::MakeAlias("b", bound::MakeColumnRef(spec.dst_relationship, edge)));
		query->projections.push_back(bound::MakeAlias(
		    "weight", spec.weighted ? bound::MakeColumnRef(spec.weight_relationship, edge) : NullOf()));
		// The edge's own key keeps parallel edges apart.
		query->projections.push_back(bound::MakeAlias("edge", VariableOf(edge, "")));
		query->projections.push_back(bound::MakeAlias("graph", NullOf()));
		query->projections.push_back(bound::MakeAlias("read", NullOf()));
		bound::Statement statement;
		statement.query = std::move(query);
		StatementLowerer edges(catalog_, options_, aliases_);
		input->members.push_back(std::make_unique<plan::Statement>(edges.Lower(statement)));
	}
	// A row of the given kind for each row of `scan`, its key in `a`.
	auto add_keys = [&](graph::InputKind kind, plan::ScalarPtr key, plan::RelPtr scan) {
		std::vector<plan::ScalarPtr> values;
		values.push_back(NumberLiteral(kind));
		values.push_back(std::move(key));
		while (values.size() < kInputColumns.size()) {
			values.push_back(NullLiteral());
		}
		input->members.push_back(ProjectedMember(std::move(values), kInputColumns, std::move(scan)));
	};
	{
		std::string scan_alias = UniqueAlias("drev_graph_nodes");
		add_keys(graph::kNodeRow, plan::MakeColumn(scan_alias, KeyColumn(*node_entry)),
		         plan::MakeScan({node_entry->table}, scan_alias));
	}
	// The graph's own reads (edges and nodes, not the call's node sets) read
	// their rows only when the engine holds no graph built from the same rows.
	KeptGraphGate gate = GateGraphReads(
	    {input->members[0].get(), input->members[1].get()},
	    std::string("algorithm:") + (spec.directed ? "directed" : "undirected") + ":" +
	        (spec.weighted ? "weighted" : "unweighted") + ":" + spec.aggregator,
	    [&](const std::string &hint) { return UniqueAlias(hint); }, std::nullopt,
	    options_.epoch_keys ? GraphKeys::HeldEpochs : GraphKeys::EpochsElseRowPrints);

	// Node sets become rows of their own kind; the algorithm's own parameters travel as text.
	std::vector<std::string> names, values;
	std::vector<std::pair<size_t, Unit *>> linked; // (column, variable) an of, from_ or to argument fixes
	bool names_a_set = false;
	// Each set named by key alone, for the kept answer's road: its kind's digit, then its keys.
	std::vector<std::string> sets_by_key;
	bool every_set_by_key = true;
	for (auto &[name, value] : spec.parameters) {
		if (!graph::TakesParameter(*shape, name)) {
			RefuseAt(call, "graph algorithm '" + call.name + "' takes no parameter '" + name + "'" +
			                   (shape->parameters.empty() ? std::string(" (it takes none)")
			                                              : " (it takes: " + std::string(shape->parameters) + ")"));
		}
		auto role = graph::NodeSetParameter(name);
		if (!role) {
			names.push_back(name);
			values.push_back(value);
			continue;
		}
		names_a_set = true;
		// A variable of the query: its rows, narrowed by its own filters; else a concept's table.
		Unit *variable = FindVariableOrNull(scope, value);
		const ConceptEntry *entry = variable ? variable->entry : nullptr;
		std::string concept_name = variable ? variable->concept_name : "";
		if (!variable) {
			for (auto &[registered, candidate] : catalog_.concepts) {
				if (candidate.table == value) {
					entry = &candidate;
					concept_name = registered;
				}
			}
		}
		if (!entry) {
			RefuseAt(call, "graph algorithm '" + call.name + "' was given " + name + "='" + value +
			                   "', which is neither a node variable of the query nor a concept; pass the node "
			                   "concept or a reference to it");
		}
		std::string scan_alias = UniqueAlias("drev_graph_set");
		plan::RelPtr scan = plan::MakeScan({entry->table}, scan_alias);
		graph::InputKind kind = *role == graph::NodeSetRole::Of     ? graph::kOfRow
		                        : *role == graph::NodeSetRole::From ? graph::kFromRow
		                        : *role == graph::NodeSetRole::To   ? graph::kToRow
		                                                            : graph::kBetweenRow;
		std::optional<std::vector<std::string>> keys;
		if (variable) {
			if (auto narrowing = StartFilters(value, concept_name, scan_alias, *entry)) {
				// Named by key, in the graph's own node table: the kept graph's listings answer it.
				if (entry == node_entry) {
					keys = KeyValues(*narrowing, scan_alias, KeyColumn(*entry));
				}
				auto filtered = plan::MakeUnary(plan::RelKind::Filter, std::move(scan));
				filtered->condition = std::move(narrowing);
				scan = std::move(filtered);
			}
		}
		if (keys) {
			std::string set(1, char('0' + kind));
			for (const std::string &key : *keys) {
				set += graph::kKeptAnswerSeparator + key;
			}
			sets_by_key.push_back(std::move(set));
		} else {
			every_set_by_key = false;
		}
		add_keys(kind, plan::MakeColumn(scan_alias, KeyColumn(*entry)), std::move(scan));
		// A variable standing for the first (of, from_) or second (to) node is that node.
		if (variable && *role != graph::NodeSetRole::Between && shape->node_columns > 0) {
			linked.emplace_back(*role == graph::NodeSetRole::To ? 1 : 0, variable);
		}
	}
	{
		std::vector<plan::ScalarPtr> options;
		options.push_back(NumberLiteral(graph::kOptionsRow));
		for (int i = 0; i < 4; ++i) {
			options.push_back(NullLiteral());
		}
		plan::RelPtr from = std::make_unique<plan::Rel>();
		if (gate.kept) {
			// The graph's key and whether its rows were read travel with the options.
			const std::string kept_alias = UniqueAlias("drev_graph_kept_row");
			options.push_back(plan::MakeColumn(kept_alias, "graph"));
			options.push_back(plan::MakeColumn(kept_alias, "read"));
			from = plan::MakeScan({gate.name}, kept_alias);
		} else {
			options.push_back(NullLiteral());
			options.push_back(NullLiteral());
		}
		input->members.push_back(ProjectedMember(std::move(options), kInputColumns, std::move(from)));
	}

	// The call's rows as a unit of the query: its node column joined to the node
	// rows, its arguments bound to or compared with its columns.
	auto finish = [&](plan::RelPtr result) -> Unit * {
		if (shape->node_columns > 0) {
			result->listed_table = node_entry->table;
			result->listed_key = KeyColumn(*node_entry);
			result->listed_columns.assign(spec.columns.begin(), spec.columns.begin() + ptrdiff_t(shape->node_columns));
		}
		Unit *unit = AddGenerated(scope, "graph" + std::string(1, '\x01') + call.Fingerprint(), "drev_graph_" + call.name,
		                          std::move(result), false);
		graph_calls_[&call] = unit;

		// Each node argument is the node of its column; each value argument its value.
		for (size_t i = 0; i < columns; ++i) {
			const Expr &argument = call.args[i];
			plan::ScalarPtr column = plan::MakeColumn(unit->alias, spec.columns[i]);
			if (!argument.primitive) {
				AddConjunct(scope,
				            plan::MakeCompare(plan::CompareOp::Eq, std::move(column),
				                              VariableKey(*FindVariable(scope, argument.name, call), call)),
				            true);
				continue;
			}
			PrimitiveBinding *binding = FindBinding(scope, argument.name);
			if (binding && binding->conjunct == &call) {
				continue; // bound to this column
			}
			AddConjunct(scope, plan::MakeCompare(plan::CompareOp::Eq, std::move(column), LowerValue(argument, scope)));
		}
		for (auto &[column, variable] : linked) {
			AddConjunct(scope,
			            plan::MakeCompare(plan::CompareOp::Eq, plan::MakeColumn(unit->alias, spec.columns[column]),
			                              VariableKey(*variable, call)),
			            true);
		}
		return unit;
	};

	// The answer to this call over its kept graph, read by the graph's key
	// alone: no CTE, no gated reads, no unnest. Only for a call that names no
	// node set, or names each by key (whatever the query's other rows).
	if (options_.kept_answers && gate.kept && !gate.held_prefix.empty() && (!names_a_set || every_set_by_key)) {
		auto joined = [](const std::vector<std::string> &parts) {
			std::string text;
			for (size_t i = 0; i < parts.size(); ++i) {
				text += (i ? std::string(1, graph::kKeptAnswerSeparator) : std::string()) + parts[i];
			}
			return text;
		};
		const std::string kept_alias = UniqueAlias("drev_graph_answer");
		auto scan = std::make_unique<plan::Rel>();
		scan->kind = plan::RelKind::Scan;
		scan->source = plan::ScanSource::Function;
		scan->function = graph::kKeptAnswerFunction;
		scan->alias = kept_alias;
		std::string sets;
		for (const std::string &set : sets_by_key) {
			sets += (sets.empty() ? std::string() : std::string(1, graph::kKeptAnswerSetSeparator)) + set;
		}
		for (const std::string &argument : {gate.held_prefix, joined(gate.held_tables), call.name, joined(names),
		                                    joined(values), sets}) {
			scan->arguments.push_back(TextLiteral(argument));
		}
		auto kept = plan::MakeUnary(plan::RelKind::Project, std::move(scan));
		for (size_t i = 0; i < columns; ++i) {
			kept->items.push_back(
			    {plan::MakeColumn(kept_alias, i < shape->node_columns ? graph::kNodeFields[i] : ValueField(shape->value)),
			     spec.columns[i]});
		}
		return finish(std::move(kept));
	}

	// SELECT unnest(drev_graph_algorithm(...)) AS r FROM (<input>) AS input
	std::vector<plan::ScalarPtr> arguments;
	arguments.push_back(TextLiteral(call.name));
	arguments.push_back(plan::MakeLiteral(spec.directed ? plan::LiteralKind::True : plan::LiteralKind::False));
	arguments.push_back(plan::MakeLiteral(spec.weighted ? plan::LiteralKind::True : plan::LiteralKind::False));
	arguments.push_back(TextLiteral(spec.aggregator));
	arguments.push_back(TextListLiteral(names));
	arguments.push_back(TextListLiteral(values));
	arguments.push_back(plan::MakeCast(plan::MakeColumn(input_alias, "kind"), "INTEGER"));
	arguments.push_back(plan::MakeColumn(input_alias, "a"));
	arguments.push_back(plan::MakeColumn(input_alias, "b"));
	arguments.push_back(plan::MakeCast(plan::MakeColumn(input_alias, "weight"), "DOUBLE"));
	arguments.push_back(plan::MakeCast(plan::MakeColumn(input_alias, "graph"), "VARCHAR"));
	arguments.push_back(plan::MakeCast(plan::MakeColumn(input_alias, "read"), "BOOLEAN"));
	auto run = std::make_unique<plan::Scalar>();
	run->kind = plan::ScalarKind::Aggregate;
	run->name = graph::kAlgorithmFunction;
	run->args = std::move(arguments);
	std::vector<plan::ScalarPtr> unnest_args;
	unnest_args.push_back(std::move(run));
	const std::string rows_alias = UniqueAlias("drev_graph_rows");
	auto aggregate = plan::MakeUnary(plan::RelKind::Aggregate, std::move(input));
	auto rows = plan::MakeUnary(plan::RelKind::Project, std::move(aggregate));
	rows->items.push_back({plan::MakeFunction("unnest", std::move(unnest_args)), "r"});
	rows->alias = rows_alias;
	// SELECT r['a'] AS <first column>, ... under the call's own alias
	auto result = plan::MakeUnary(plan::RelKind::Project, std::move(rows));
	for (size_t i = 0; i < columns; ++i) {
		auto field = std::make_unique<plan::Scalar>();
		field->kind = plan::ScalarKind::Subscript;
		field->args.push_back(plan::MakeColumn(rows_alias, "r"));
		field->args.push_back(TextLiteral(i < shape->node_columns ? graph::kNodeFields[i] : ValueField(shape->value)));
		result->items.push_back({std::move(field), spec.columns[i]});
	}
	if (gate.kept) {
		// The key's CTE sits with the call, so it is computed once per statement.
		auto wrapped = std::make_unique<plan::Rel>();
		wrapped->kind = plan::RelKind::SetOperation;
		wrapped->set_op = plan::SetOpKind::UnionAll;
		auto member = std::make_unique<plan::Statement>();
		member->ctes.push_back(std::move(gate.cte));
		member->root = std::move(result);
		wrapped->members.push_back(std::move(member));
		result = std::move(wrapped);
	}
	return finish(std::move(result));
}

} // namespace drev
