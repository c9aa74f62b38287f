// Lowering of walk variables: hop-bounded walks over one relationship and
// regular path queries.
//
// A walk variable's rows come from a path search that runs inside the query's
// own statement: one aggregate (paths/walk_sql.hpp) reads the edges of every
// relationship the walk follows, each under its label, and the walk's sources,
// all as one UNION ALL; it answers a LIST of STRUCTs, which is unnested and
// spread into the walk's columns under the variable's alias:
//
//   (SELECT w.w['path_id'] AS path_id, ...
//      FROM (SELECT unnest(drev_rpq_walk(<options>, kind, label, src, dst)) AS w
//              FROM (SELECT 0, 0, e.source_id, e.target_id FROM edges AS e
//                    UNION ALL SELECT 1, NULL, n.id, NULL FROM node AS n) AS input) AS w) AS rpq_var_q0_tbl
//
// A query that reads only the ends of a regular path query calls
// drev_rpq_ends, which answers the paths' src and dst alone, as the columns of
// `SELECT unnest(drev_rpq_ends(...), recursive := true)` with no projection
// over them.
//
// The ends of a walk are ordinary variables of the query, joined to the
// walk's end columns; a regular path query's end never narrows the search.
#include <algorithm>
#include <charconv>

#include "compiler/compile_error.hpp"
#include "compiler/lower.hpp"
#include "paths/walk.hpp"
#include "paths/walk_sql.hpp"

namespace drev {

namespace {

using bound::Expr;
using bound::WalkMarker;

// Whether the query reads a regular path query's nodes or labels: without
// them the search keeps no hops.
bool ReadsHops(const Expr &expr, const std::string &alias) {
	if (expr.kind == bound::ExprKind::Column && expr.value == alias && (expr.name == "nodes" || expr.name == "labels")) {
		return true;
	}
	if (expr.statement) {
		return true; // an embedded query may read anything; keep the hops
	}
	for (auto *list : {&expr.args, &expr.filters, &expr.keys, &expr.sort}) {
		for (auto &item : *list) {
			if (ReadsHops(item, alias)) {
				return true;
			}
		}
	}
	for (auto *child : {&expr.path, &expr.separator, &expr.index, &expr.shift, &expr.fallback}) {
		if (*child && ReadsHops(**child, alias)) {
			return true;
		}
	}
	return false;
}

// Whether `expr` reads anything of the walk `alias` but its two ends: another
// column, the variable itself (its key is the path's id), or an embedded
// query, which may read anything.
bool ReadsBeyondEnds(const Expr &expr, const std::string &alias) {
	if (expr.kind == bound::ExprKind::Column && expr.value == alias && expr.name != "src" && expr.name != "dst") {
		return true;
	}
	if ((expr.kind == bound::ExprKind::Variable && expr.value == alias) || expr.statement) {
		return true;
	}
	for (auto *list : {&expr.args, &expr.filters, &expr.keys, &expr.sort}) {
		for (auto &item : *list) {
			if (ReadsBeyondEnds(item, alias)) {
				return true;
			}
		}
	}
	for (auto *child : {&expr.path, &expr.separator, &expr.index, &expr.shift, &expr.fallback}) {
		if (*child && ReadsBeyondEnds(**child, alias)) {
			return true;
		}
	}
	return false;
}

// Whether the query reads only a regular path query's ends: then the search
// answers those alone (drev_rpq_ends), not every path's eight fields.
bool QueryReadsOnlyEnds(const bound::Query &query, const std::string &alias) {
	if (!query.ctes.empty()) {
		return false;
	}
	for (auto *list : {&query.filters, &query.projections, &query.group_keys}) {
		for (auto &expr : *list) {
			if (ReadsBeyondEnds(expr, alias)) {
				return false;
			}
		}
	}
	for (auto &key : query.options.sort_keys) {
		if (ReadsBeyondEnds(key.expr, alias)) {
			return false;
		}
	}
	// The FROM list names the walk itself; what reaches another variable may read it.
	for (auto &variable : query.concepts) {
		if (variable.kind == bound::ExprKind::Variable && variable.value == alias) {
			continue;
		}
		if (ReadsBeyondEnds(variable, alias)) {
			return false;
		}
	}
	return true;
}

// Whether `expr` reads nothing but `alias`'s own columns, through literals,
// comparisons, arithmetic and logic: a filter a walk's sources can take as it is.
bool OnlyReads(const Expr &expr, const std::string &alias) {
	switch (expr.kind) {
	case bound::ExprKind::Column:
		return expr.value == alias && expr.args.empty();
	case bound::ExprKind::Literal:
		return true;
	case bound::ExprKind::Compare:
	case bound::ExprKind::Arithmetic:
	case bound::ExprKind::Membership:
	case bound::ExprKind::And:
	case bound::ExprKind::Or:
	case bound::ExprKind::Not:
	case bound::ExprKind::IsNotNull:
	case bound::ExprKind::List:
		for (auto &arg : expr.args) {
			if (!OnlyReads(arg, alias)) {
				return false;
			}
		}
		return true;
	case bound::ExprKind::Variable:
	case bound::ExprKind::Alias:
	case bound::ExprKind::EntityCreation:
	case bound::ExprKind::RelationshipCall:
	case bound::ExprKind::ValuedRelationshipCall:
	case bound::ExprKind::GraphAlgorithmCall:
	case bound::ExprKind::FunctionCall:
	case bound::ExprKind::Query:
	case bound::ExprKind::SetOperation:
		break;
	}
	return false;
}

bool QueryReadsHops(const bound::Query &query, const std::string &alias) {
	for (auto *list : {&query.filters, &query.projections, &query.group_keys}) {
		for (auto &expr : *list) {
			if (ReadsHops(expr, alias)) {
				return true;
			}
		}
	}
	for (auto &key : query.options.sort_keys) {
		if (ReadsHops(key.expr, alias)) {
			return true;
		}
	}
	return false;
}

} // namespace

plan::ScalarPtr NumberLiteral(int64_t value) {
	return plan::MakeLiteral(plan::LiteralKind::Number, std::to_string(value));
}

plan::ScalarPtr TextLiteral(const std::string &value) {
	return plan::MakeLiteral(plan::LiteralKind::String, value);
}

plan::ScalarPtr NullLiteral() {
	return plan::MakeLiteral(plan::LiteralKind::Null);
}

plan::ScalarPtr TextListLiteral(const std::vector<std::string> &values) {
	std::vector<plan::ScalarPtr> items;
	for (auto &value : values) {
		items.push_back(TextLiteral(value));
	}
	auto list = std::make_unique<plan::Scalar>();
	list->kind = plan::ScalarKind::List;
	list->args = std::move(items);
	// An empty list still has to be a list of texts for the aggregate's overloads.
	return values.empty() ? plan::MakeCast(std::move(list), "VARCHAR[]") : std::move(list);
}

// One member of an aggregate's UNION ALL input: SELECT items FROM scan.
std::unique_ptr<plan::Statement> ProjectedMember(std::vector<plan::ScalarPtr> values,
                                                 const std::vector<std::string> &names, plan::RelPtr scan) {
	auto project = plan::MakeUnary(plan::RelKind::Project, std::move(scan));
	for (size_t i = 0; i < values.size(); ++i) {
		project->items.push_back({std::move(values[i]), names[i]});
	}
	auto statement = std::make_unique<plan::Statement>();
	statement->root = std::move(project);
	return statement;
}

void StatementLowerer::AddWalk(Unit &unit, const bound::Expr &variable) {
	const WalkMarker &walk = *variable.walk;
	unit.role = Unit::Role::Walk;
	const bool regular = walk.regular;
	const std::string input_alias = UniqueAlias("drev_walk_input");
	auto input = std::make_unique<plan::Rel>();
	input->kind = plan::RelKind::SetOperation;
	input->set_op = plan::SetOpKind::UnionAll;
	input->alias = input_alias;
	const std::vector<std::string> names = regular
	                                           ? std::vector<std::string> {"kind", "label", "src", "dst", "graph", "read"}
	                                           : std::vector<std::string> {"kind", "src", "field", "dst", "graph", "read"};

	// The edges of one relationship, from the concept `source`, under label number `label`.
	auto add_edges = [&](const std::string &source, const std::string &name, int64_t label) {
		Member member = FindMember(catalog_, source, name);
		if (!member.relationship) {
			RefuseAt(variable, "the walk '" + variable.name + "' follows '" + name + "' of '" + source +
			                       "', which is not a registered relationship");
		}
		const RelationshipEntry &relationship = *member.relationship;
		const Mapping &mapping = CheckedMapping(relationship);
		if (relationship.target.empty() || mapping.kind == MappingKind::JV) {
			RefuseAt(variable, "the walk '" + variable.name + "' follows '" + name + "' of '" + source +
			                       "', which relates to values, not to a concept");
		}
		PairStorage stored = StoredPairs(catalog_, relationship);
		if (stored.table.empty()) {
			RefuseAt(variable, "the walk '" + variable.name + "' follows '" + name + "' of '" + source +
			                       "', whose pairs are stored on a concept that is not registered");
		}
		std::string scan_alias = UniqueAlias("drev_edges");
		plan::ScalarPtr from, to, field;
		switch (mapping.kind) {
		case MappingKind::JT:
		case MappingKind::JV:
			from = plan::MakeColumn(scan_alias, mapping.source_key);
			to = plan::MakeColumn(scan_alias, mapping.target_key);
			for (auto &index : mapping.index_keys) {
				if (index == "field_1") {
					field = plan::MakeCast(plan::MakeColumn(scan_alias, index), "VARCHAR");
				}
			}
			break;
		case MappingKind::FK: {
			const ConceptEntry *holder = FindConcept(catalog_, relationship.source);
			from = plan::MakeColumn(scan_alias, KeyColumn(*holder));
			to = plan::MakeColumn(scan_alias, mapping.column);
			break;
		}
		case MappingKind::FKT: {
			const ConceptEntry *holder = FindConcept(catalog_, relationship.target);
			from = plan::MakeColumn(scan_alias, mapping.column);
			to = plan::MakeColumn(scan_alias, KeyColumn(*holder));
			break;
		}
		}
		std::vector<plan::ScalarPtr> values;
		values.push_back(NumberLiteral(0));
		if (regular) {
			values.push_back(NumberLiteral(label));
			values.push_back(std::move(from));
			values.push_back(std::move(to));
		} else {
			values.push_back(std::move(from));
			values.push_back(field ? std::move(field) : plan::MakeCast(NullLiteral(), "VARCHAR"));
			values.push_back(std::move(to));
		}
		values.push_back(NullLiteral());
		values.push_back(NullLiteral());
		input->members.push_back(ProjectedMember(std::move(values), names, plan::MakeScan({stored.table}, scan_alias)));
	};
	// Sources: the keys of every row of `concept`, or the first column of a checked query.
	auto add_sources = [&](plan::ScalarPtr key, plan::RelPtr scan) {
		std::vector<plan::ScalarPtr> values;
		values.push_back(NumberLiteral(1));
		values.push_back(regular ? NullLiteral() : std::move(key));
		values.push_back(regular ? std::move(key) : plan::MakeCast(NullLiteral(), "VARCHAR"));
		values.push_back(NullLiteral());
		values.push_back(NullLiteral());
		values.push_back(NullLiteral());
		input->members.push_back(ProjectedMember(std::move(values), names, std::move(scan)));
	};
	// `narrowed_by`: the variable standing for the start, whose own filters
	// the sources take, so a walk starts only where the query can use it.
	auto add_concept_sources = [&](const std::string &concept_name, const char *role,
	                               const std::string &narrowed_by) {
		const ConceptEntry *entry = FindConcept(catalog_, concept_name);
		if (!entry) {
			RefuseAt(variable, "the walk '" + variable.name + "' starts from '" + concept_name + "' (its " + role +
			                       "), which is not a registered concept");
		}
		std::string scan_alias = UniqueAlias("drev_sources");
		plan::RelPtr scan = plan::MakeScan({entry->table}, scan_alias);
		if (auto narrowing = StartFilters(narrowed_by, concept_name, scan_alias, *entry)) {
			auto filtered = plan::MakeUnary(plan::RelKind::Filter, std::move(scan));
			filtered->condition = std::move(narrowing);
			scan = std::move(filtered);
		}
		add_sources(plan::MakeColumn(scan_alias, KeyColumn(*entry)), std::move(scan));
	};

	// The edges (not the sources, which change with each question) read their
	// rows only when the engine holds no graph built from the same rows; a row
	// of its own carries the graph's key. Where the library holds no epoch for
	// an edge table, a text for its user (CompileOptions::read_rows_keys) asks
	// the search to key the graph by the rows it read (functions/paths.cpp), so
	// the text plans no pass over the tables for a key; the library's own
	// statements key it by the tables' row prints, which read no edge into the
	// search when the graph is kept.
	KeptGraphGate gate;
	auto gate_edges = [&](const char *consumer) {
		std::vector<plan::Statement *> edges;
		for (auto &member : input->members) {
			edges.push_back(member.get());
		}
		gate = GateGraphReads(edges, std::string("walk:") + consumer,
		                      [&](const std::string &hint) { return UniqueAlias(hint); }, std::nullopt,
		                      options_.epoch_keys       ? GraphKeys::HeldEpochs
		                      : options_.read_rows_keys ? GraphKeys::EpochsElseReadRows
		                                                : GraphKeys::EpochsElseRowPrints);
		if (!gate.kept) {
			return;
		}
		const std::string kept_alias = UniqueAlias("drev_graph_kept_row");
		std::vector<plan::ScalarPtr> values;
		values.push_back(NumberLiteral(paths::kGraphKeyRow));
		values.push_back(NullLiteral());
		values.push_back(NullLiteral());
		values.push_back(NullLiteral());
		values.push_back(plan::MakeColumn(kept_alias, "graph"));
		values.push_back(plan::MakeColumn(kept_alias, "read"));
		input->members.push_back(ProjectedMember(std::move(values), names, plan::MakeScan({gate.name}, kept_alias)));
	};

	std::vector<plan::ScalarPtr> arguments;
	if (regular) {
		// Labels in the order the pattern first names them; each spec's edges under its label's number.
		std::vector<std::string> labels;
		for (auto &spec : walk.specs) {
			auto at = std::find(labels.begin(), labels.end(), spec.label);
			int64_t label = at - labels.begin();
			if (at == labels.end()) {
				labels.push_back(spec.label);
			}
			add_edges(spec.source, spec.relationship, label);
		}
		gate_edges("rpq");
		// The pattern is checked here, so a bad one fails the compile, not the run.
		try {
			paths::Pattern check(walk.regex, labels);
			paths::ParseSelector(walk.selector);
			paths::ParseRestrictor(walk.restrictor);
		} catch (const paths::PathError &error) {
			RefuseAt(variable, std::string(error.what()).substr(std::string("drev: ").size()));
		}
		int64_t k = 0;
		auto [end, error] = std::from_chars(walk.k.data(), walk.k.data() + walk.k.size(), k);
		if (walk.k.empty() || error != std::errc() || end != walk.k.data() + walk.k.size() || k < 0) {
			RefuseAt(variable, "the walk '" + variable.name + "' has k '" + walk.k +
			                       "'; k must be a whole number, 0 or more");
		}
		if (!walk.start_sql.empty()) {
			std::string scan_alias = UniqueAlias("drev_sources");
			auto scan = std::make_unique<plan::Rel>();
			scan->kind = plan::RelKind::Scan;
			scan->source = plan::ScanSource::Sql;
			scan->sql = CheckedSql(walk.start_sql, "the start query of the walk '" + variable.name + "'");
			scan->alias = scan_alias;
			scan->columns = {"key"};
			add_sources(plan::MakeColumn(scan_alias, "key"), std::move(scan));
		} else if (!walk.start_concept.empty()) {
			add_concept_sources(walk.start_concept, "start", "");
		}
		arguments.push_back(TextLiteral(walk.regex));
		arguments.push_back(TextLiteral(walk.selector));
		arguments.push_back(NumberLiteral(k));
		arguments.push_back(TextLiteral(walk.restrictor));
		arguments.push_back(TextListLiteral(labels));
		arguments.push_back(TextListLiteral(walk.start_values));
		arguments.push_back(plan::MakeFunction("current_setting", [] {
			std::vector<plan::ScalarPtr> name;
			name.push_back(TextLiteral(paths::kSettingSearchBudget));
			return name;
		}()));
		arguments.push_back(plan::MakeLiteral(QueryReadsHops(*query_, variable.name) ? plan::LiteralKind::True
		                                                                               : plan::LiteralKind::False));
	} else {
		if (walk.start_concept.empty() || walk.end_concept.empty()) {
			RefuseAt(variable, "the walk '" + variable.name + "' names no start or end concept");
		}
		add_edges(walk.start_concept, walk.relationship, 0);
		gate_edges("path");
		add_concept_sources(walk.start_concept, "start", walk.start_alias);
		arguments.push_back(NumberLiteral(walk.min_hops));
		arguments.push_back(walk.max_hops ? NumberLiteral(*walk.max_hops) : plan::MakeCast(NullLiteral(), "BIGINT"));
		arguments.push_back(plan::MakeFunction("current_setting", [] {
			std::vector<plan::ScalarPtr> name;
			name.push_back(TextLiteral(paths::kSettingSearchBudget));
			return name;
		}()));
	}
	for (auto &name : names) {
		plan::ScalarPtr column = plan::MakeColumn(input_alias, name);
		// Typed by the key's row where there is one; else missing throughout, and cast.
		if (name == "graph" && !gate.kept) {
			column = plan::MakeCast(std::move(column), "VARCHAR");
		} else if (name == "read" && !gate.kept) {
			column = plan::MakeCast(std::move(column), "BOOLEAN");
		}
		arguments.push_back(std::move(column));
	}
	// SELECT unnest(<walk aggregate>) AS w FROM (<input>) AS input
	const bool ends_only = regular && QueryReadsOnlyEnds(*query_, variable.name);
	auto search = std::make_unique<plan::Scalar>();
	search->kind = plan::ScalarKind::Aggregate;
	search->name = ends_only ? paths::kRpqEndsFunction : regular ? paths::kRpqWalkFunction : paths::kPathWalkFunction;
	search->args = std::move(arguments);
	std::vector<plan::ScalarPtr> unnest_args;
	unnest_args.push_back(std::move(search));
	auto aggregate = plan::MakeUnary(plan::RelKind::Aggregate, std::move(input));
	auto rows = plan::MakeUnary(plan::RelKind::Project, std::move(aggregate));
	plan::RelPtr columns;
	if (ends_only) {
		// SELECT unnest(<ends>, recursive := true): the elements' two scalar
		// fields are the variable's columns, with no projection over them (one
		// level less for DuckDB to bind and plan on every question).
		unnest_args.push_back(plan::MakeLiteral(plan::LiteralKind::True));
		auto unnest = plan::MakeFunction("unnest", std::move(unnest_args));
		unnest->names.push_back("recursive");
		rows->items.push_back({std::move(unnest), ""});
		columns = std::move(rows);
	} else {
		const std::string rows_alias = UniqueAlias("drev_walk");
		rows->items.push_back({plan::MakeFunction("unnest", std::move(unnest_args)), "w"});
		rows->alias = rows_alias;
		// SELECT w['path_id'] AS path_id, ... under the variable's alias
		columns = plan::MakeUnary(plan::RelKind::Project, std::move(rows));
		auto add_column = [&](const char *name) {
			auto field = std::make_unique<plan::Scalar>();
			field->kind = plan::ScalarKind::Subscript;
			field->args.push_back(plan::MakeColumn(rows_alias, "w"));
			field->args.push_back(TextLiteral(name));
			columns->items.push_back({std::move(field), name});
		};
		if (regular) {
			for (const char *name : paths::kRpqColumns) {
				add_column(name);
			}
		} else {
			for (const char *name : paths::kPathColumns) {
				add_column(name);
			}
		}
	}
	columns->alias = variable.name;
	if (gate.kept) {
		// The key's CTE sits with the walk, so it is computed once per statement.
		auto wrapped = std::make_unique<plan::Rel>();
		wrapped->kind = plan::RelKind::SetOperation;
		wrapped->set_op = plan::SetOpKind::UnionAll;
		wrapped->alias = variable.name;
		auto member = std::make_unique<plan::Statement>();
		member->ctes.push_back(std::move(gate.cte));
		member->root = std::move(columns);
		wrapped->members.push_back(std::move(member));
		unit.scan = std::move(wrapped);
		return;
	}
	unit.scan = std::move(columns);
}

plan::ScalarPtr StatementLowerer::StartFilters(const std::string &start_alias, const std::string &concept_name,
                                               const std::string &scan_alias, const ConceptEntry &entry) {
	if (start_alias.empty() || !query_) {
		return nullptr;
	}
	// Only a required start of the walk's own concept, owned by the query itself.
	auto declared = declarations_.find(start_alias);
	auto owner = owners_.find(start_alias);
	if (declared == declarations_.end() || declared->second->value != concept_name || declared->second->optional ||
	    declared->second->path || (owner != owners_.end() && owner->second != nullptr)) {
		return nullptr;
	}
	std::vector<const Expr *> conjuncts;
	std::vector<const Expr *> pending;
	for (auto &filter : query_->filters) {
		pending.push_back(&filter);
	}
	while (!pending.empty()) {
		const Expr *at = pending.back();
		pending.pop_back();
		if (at->kind == bound::ExprKind::And) {
			for (auto &arg : at->args) {
				pending.push_back(&arg);
			}
		} else if (OnlyReads(*at, start_alias)) {
			conjuncts.push_back(at);
		}
	}
	std::vector<plan::ScalarPtr> kept;
	for (const Expr *conjunct : conjuncts) {
		// Lowered against the sources' own scan; a filter that would need a
		// join (a relationship read as a column) is left to the query.
		Scope local;
		auto unit = std::make_unique<Unit>();
		unit->alias = scan_alias;
		unit->entry = &entry;
		unit->concept_name = concept_name;
		unit->variable = declared->second;
		local.variables[start_alias] = unit.get();
		local.units.push_back(std::move(unit));
		plan::ScalarPtr condition = LowerCondition(*conjunct, local);
		if (local.units.size() == 1 && local.conjuncts.empty() && local.pending_negations.empty()) {
			kept.push_back(std::move(condition));
		}
	}
	if (kept.empty()) {
		return nullptr;
	}
	return kept.size() == 1 ? std::move(kept[0]) : plan::MakeAnd(std::move(kept));
}

void StatementLowerer::LinkWalk(const bound::Expr &variable, Scope &scope) {
	const WalkMarker &walk = *variable.walk;
	Unit *unit = FindVariable(scope, variable.name, variable);
	auto link = [&](const std::string &alias, const char *column) {
		if (alias.empty() || alias == variable.name) {
			return;
		}
		// An end the query does not range over (a one-relationship walk names
		// its concepts' own aliases) is no condition.
		Unit *end = FindVariableOrNull(scope, alias);
		if (!end) {
			return;
		}
		AddConjunct(scope,
		            plan::MakeCompare(plan::CompareOp::Eq, plan::MakeColumn(unit->alias, column),
		                              VariableKey(*end, variable)),
		            true);
	};
	if (walk.regular) {
		link(walk.end_alias, "dst");
		return;
	}
	link(walk.start_alias, "drev_src");
	link(walk.end_alias, "drev_dst");
	// A concept cast over the walk's nodes (``Item(p.nodes)``) is the variable
	// named after the walk with "_node": each of its rows is the node of a row.
	const std::string suffix = "_tbl";
	if (variable.name.size() > suffix.size() && variable.name.ends_with(suffix)) {
		link(variable.name.substr(0, variable.name.size() - suffix.size()) + "_node", "node_id");
	}
}

} // namespace drev
