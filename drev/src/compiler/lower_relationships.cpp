// Lowering of variables, columns and relationships through the catalog.
//
// A variable is a FROM unit: its concept's table, its view's checked SQL, its
// CTE (a synthetic concept) or a data wrapper's table. A column resolves to a
// property's column or to a relationship, read through its mapping:
//   FK:<col>    the key column on the source's table: no join
//   FKT:<col>   the target's table joined on its column holding the source key
//   JT:...      the bridge joined on the source key (and the target key for a
//               call); the target key or the value column is the value
//   JV:...      the value bridge joined on the source key; its value column
// Joins that one read introduces are shared by every read of the same thing
// in the same scope (and its inner scopes), so p.x twice is one value.
#include "compiler/compile_error.hpp"
#include "compiler/lower.hpp"

namespace drev {

namespace {

using bound::Expr;
using bound::ExprKind;

constexpr char kSep = '\x01';

std::vector<std::string> SplitDots(const std::string &name, const Expr &at) {
	std::vector<std::string> parts;
	size_t start = 0;
	while (true) {
		size_t dot = name.find('.', start);
		parts.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
		if (parts.back().empty()) {
			RefuseAt(at, "the data source name '" + name + "' has an empty part");
		}
		if (dot == std::string::npos) {
			return parts;
		}
		start = dot + 1;
	}
}

bool IsOwnedBy(const Scope &scope, const Unit &unit) {
	for (auto &owned : scope.units) {
		if (owned.get() == &unit) {
			return true;
		}
	}
	return false;
}

} // namespace

std::string StatementLowerer::UniqueAlias(const std::string &hint) {
	std::string alias = hint;
	for (int n = 2; aliases_.count(alias); ++n) {
		alias = hint + "#" + std::to_string(n);
	}
	aliases_.insert(alias);
	return alias;
}

Unit *StatementLowerer::AddVariable(Scope &scope, const bound::Expr &variable) {
	if (variable.primitive) {
		return nullptr;
	}
	auto unit = std::make_unique<Unit>();
	unit->alias = variable.name;
	unit->variable = &variable;
	unit->optional = unit->optional_by_flag = variable.optional;
	unit->concept_name = variable.value;
	if (variable.path_marker) {
		AddWalk(*unit, variable);
	} else {
		unit->entry = FindConcept(catalog_, variable.value);
		auto view = catalog_.views.find(variable.value);
		if (view != catalog_.views.end()) {
			// a view replaces the concept's table, whichever was registered first
			unit->scan = std::make_unique<plan::Rel>();
			unit->scan->kind = plan::RelKind::Scan;
			unit->scan->source = plan::ScanSource::Sql;
			unit->scan->sql = CheckedSql(view->second, "view '" + variable.value + "'");
			unit->scan->alias = variable.name;
		} else if (unit->entry) {
			unit->synthetic = unit->entry->synthetic;
			unit->scan = plan::MakeScan({unit->entry->table}, variable.name);
		} else if (variable.name == variable.value) {
			unit->role = Unit::Role::Wrapper;
			unit->scan = plan::MakeScan(SplitDots(variable.value, variable), variable.name);
		} else {
			throw CompileError("drev: variable '" + variable.name + "' ranges over '" + variable.value +
			                   "', which is not a registered concept");
		}
	}
	Unit *raw = unit.get();
	scope.variables[variable.name] = raw;
	scope.units.push_back(std::move(unit));
	return raw;
}

Unit *StatementLowerer::FindVariableOrNull(Scope &scope, const std::string &alias) {
	for (Scope *current = &scope; current; current = current->parent) {
		auto it = current->variables.find(alias);
		if (it != current->variables.end()) {
			return it->second;
		}
	}
	return nullptr;
}

Unit *StatementLowerer::FindVariable(Scope &scope, const std::string &alias, const bound::Expr &at) {
	Unit *unit = FindVariableOrNull(scope, alias);
	if (!unit) {
		RefuseAt(at, "'" + alias + "' is not a variable of the query");
	}
	return unit;
}

plan::ScalarPtr StatementLowerer::VariableKey(Unit &unit, const bound::Expr &at) {
	if (unit.role == Unit::Role::Walk) {
		return plan::MakeColumn(unit.alias, "path_id");
	}
	if (unit.role == Unit::Role::Wrapper) {
		RefuseAt(at, "the data source '" + unit.alias + "' has no key; name one of its columns");
	}
	if (unit.synthetic) {
		RefuseAt(at, "'" + unit.alias + "' reads the CTE of '" + unit.concept_name +
		                 "', which has no key column; name one of its columns");
	}
	return plan::MakeColumn(unit.alias, unit.entry ? KeyColumn(*unit.entry) : std::string("id"));
}

// A CTE-backed concept has no key column: each of its rows is one entity, so
// its scan numbers the rows it reads, and a count of the variable counts those
// numbers once each, however the query's joins repeat them.
plan::ScalarPtr StatementLowerer::RowIdentity(Unit &unit, const bound::Expr &at) {
	if (!unit.synthetic || !unit.scan) {
		return VariableKey(unit, at);
	}
	if (unit.scan->kind == plan::RelKind::Scan) {
		auto star = std::make_unique<plan::Scalar>();
		star->kind = plan::ScalarKind::Star;
		star->alias = unit.alias;
		auto number = std::make_unique<plan::Scalar>();
		number->kind = plan::ScalarKind::Window;
		number->name = "row_number";
		plan::RelPtr numbered = plan::MakeUnary(plan::RelKind::Project, std::move(unit.scan));
		numbered->items.push_back({std::move(star), ""});
		numbered->items.push_back({std::move(number), kRowIdentity});
		numbered->alias = unit.alias;
		unit.scan = std::move(numbered);
	}
	return plan::MakeColumn(unit.alias, kRowIdentity);
}

// The key as a bridge end stores it: bare, or qualified as '<Concept>:<key>'.
plan::ScalarPtr StatementLowerer::StoredKey(Unit &unit, bool qualified, const bound::Expr &at) {
	plan::ScalarPtr key = VariableKey(unit, at);
	if (!qualified) {
		return key;
	}
	std::vector<plan::ScalarPtr> parts;
	parts.push_back(plan::MakeLiteral(plan::LiteralKind::String, unit.concept_name + ":"));
	parts.push_back(std::move(key));
	return plan::MakeFunction("concat", std::move(parts));
}

const RelationshipEntry &StatementLowerer::RequireRelationship(Unit &source, const std::string &name,
                                                               const bound::Expr &at) {
	if (!source.entry) {
		RefuseAt(at, "'" + source.alias + "' is not a variable over a registered concept, so it has no relationship '" +
		                 name + "'");
	}
	Member member = FindMember(catalog_, *source.entry, name);
	if (!member.relationship) {
		RefuseAt(at, "concept '" + source.entry->name + "' has no relationship '" + name + "'");
	}
	return *member.relationship;
}

Unit *StatementLowerer::FindShared(Scope &scope, const std::string &key, bool required) {
	for (Scope *current = &scope; current; current = current->parent) {
		auto it = current->shared_joins.find(key);
		if (it != current->shared_joins.end()) {
			if (required && current == &scope && !it->second->optional_by_flag) {
				it->second->optional = false;
			}
			return it->second;
		}
	}
	return nullptr;
}

Unit *StatementLowerer::AddGenerated(Scope &scope, const std::string &key, const std::string &alias_hint,
                                     plan::RelPtr scan, bool optional) {
	auto unit = std::make_unique<Unit>();
	unit->role = Unit::Role::Generated;
	unit->alias = UniqueAlias(alias_hint);
	scan->alias = unit->alias;
	unit->scan = std::move(scan);
	unit->optional = optional;
	Unit *raw = unit.get();
	scope.shared_joins[key] = raw;
	scope.units.push_back(std::move(unit));
	return raw;
}

// The bridge of a JT or JV relationship from `source` (to `target`, for a
// call), with its index columns equal to `index_values`.
Unit *StatementLowerer::RelationshipJoin(Scope &scope, Unit &source, const RelationshipEntry &relationship,
                                         Unit *target, const std::vector<const bound::Expr *> &index_values,
                                         bool optional, const bound::Expr &at) {
	const Mapping &mapping = CheckedMapping(relationship);
	std::string key = std::string(target ? "call" : "read") + kSep + source.alias + kSep + relationship.name + kSep +
	                  (target ? target->alias : "") + kSep;
	for (auto *value : index_values) {
		key += value->Fingerprint();
	}
	if (Unit *shared = FindShared(scope, key, !optional)) {
		return shared;
	}
	if (index_values.size() > mapping.index_keys.size()) {
		RefuseAt(at, "relationship '" + relationship.name + "' has " + std::to_string(mapping.index_keys.size()) +
		                 " index columns, got " + std::to_string(index_values.size()) + " index values");
	}
	std::string hint = source.alias + "." + relationship.name + (target ? "." + target->alias : "");
	Unit *bridge =
	    AddGenerated(scope, key, hint, plan::MakeScan({StoredPairs(catalog_, relationship).table}, ""), optional);
	// the bridge's primary key: both ends and the index columns
	bridge->unique_columns = {mapping.source_key, mapping.target_key};
	bridge->unique_columns.insert(bridge->unique_columns.end(), mapping.index_keys.begin(), mapping.index_keys.end());
	AddConjunct(scope,
	            plan::MakeCompare(plan::CompareOp::Eq, plan::MakeColumn(bridge->alias, mapping.source_key),
	                              StoredKey(source, mapping.source_qualified, at)),
	            true);
	if (target) {
		AddConjunct(scope,
		            plan::MakeCompare(plan::CompareOp::Eq, plan::MakeColumn(bridge->alias, mapping.target_key),
		                              StoredKey(*target, mapping.target_qualified, at)),
		            true);
	}
	for (size_t i = 0; i < index_values.size(); ++i) {
		const Expr &value = StripAlias(*index_values[i]);
		plan::ScalarPtr column = plan::MakeColumn(bridge->alias, mapping.index_keys[i]);
		PrimitiveBinding *binding =
		    value.kind == ExprKind::Variable && value.primitive ? FindBinding(scope, value.name) : nullptr;
		if (binding && binding->conjunct == &at) {
			// this very call gives the primitive its value
			AddConjunct(scope, plan::MakeUnary(plan::ScalarKind::IsNotNull, std::move(column)), true);
		} else if (value.kind == ExprKind::Literal && value.literal == bound::LiteralKind::Null) {
			AddConjunct(scope, plan::MakeUnary(plan::ScalarKind::IsNull, std::move(column)), true);
		} else {
			AddConjunct(scope, plan::MakeCompare(plan::CompareOp::Eq, std::move(column), LowerValue(value, scope)), true);
		}
	}
	return bridge;
}

plan::ScalarPtr StatementLowerer::LowerColumn(const bound::Expr &column, Scope &scope, bool optional_context) {
	Unit *unit = FindVariableOrNull(scope, column.value);
	if (!unit) {
		std::string source, relationship, target;
		if (SplitJoinTableAlias(column.value, source, relationship, target)) {
			return LowerRelationshipProperty(column, scope, optional_context);
		}
		throw CompileError("drev: column '" + column.name + "' refers to '" + column.value +
		                   "', which is not a variable of the query");
	}
	auto refuse_index = [&] {
		if (!column.args.empty()) {
			RefuseAt(column, "'" + column.name + "' of '" + column.value + "' takes no index values");
		}
	};
	if (unit->role == Unit::Role::Walk) {
		refuse_index();
		// A regular path query's group and rank are columns named apart from
		// the words the query reads them by.
		bool regular = unit->variable && unit->variable->walk && unit->variable->walk->regular;
		if (regular && (column.name == "group" || column.name == "rank")) {
			return plan::MakeColumn(unit->alias, column.name + "_num");
		}
		return plan::MakeColumn(unit->alias, column.name);
	}
	if (unit->role == Unit::Role::Wrapper || !unit->entry) {
		refuse_index();
		return plan::MakeColumn(unit->alias, column.name);
	}
	Member member = FindMember(catalog_, *unit->entry, column.name);
	if (member.property) {
		refuse_index();
		return plan::MakeColumn(unit->alias, member.property->column);
	}
	if (!member.relationship) {
		// not registered (a key column, a flag column, a view's column): read it by name
		refuse_index();
		return plan::MakeColumn(unit->alias, column.name);
	}
	const RelationshipEntry &relationship = *member.relationship;
	const Mapping &mapping = CheckedMapping(relationship);
	std::vector<const Expr *> index_values;
	for (auto &index : column.args) {
		index_values.push_back(&index);
	}
	switch (mapping.kind) {
	case MappingKind::FK:
		refuse_index();
		return plan::MakeColumn(unit->alias, mapping.column);
	case MappingKind::FKT: {
		refuse_index();
		const ConceptEntry *target = FindConcept(catalog_, relationship.target);
		if (!target) {
			RefuseAt(column, "relationship '" + relationship.name + "' of '" + relationship.source +
			                     "' targets '" + relationship.target + "', which is not a registered concept");
		}
		std::string key = std::string("fkt") + kSep + unit->alias + kSep + relationship.name;
		Unit *holder = FindShared(scope, key, !optional_context);
		if (!holder) {
			holder = AddGenerated(scope, key, unit->alias + "." + relationship.name, plan::MakeScan({target->table}, ""),
			                      optional_context);
			holder->entry = target;
			holder->concept_name = target->name;
			AddConjunct(scope,
			            plan::MakeCompare(plan::CompareOp::Eq, plan::MakeColumn(holder->alias, mapping.column),
			                              VariableKey(*unit, column)),
			            true);
		}
		return VariableKey(*holder, column);
	}
	case MappingKind::JT: {
		Unit *bridge = RelationshipJoin(scope, *unit, relationship, nullptr, index_values, optional_context, column);
		return plan::MakeColumn(bridge->alias, mapping.value_column.empty() ? mapping.target_key : mapping.value_column);
	}
	case MappingKind::JV: {
		Unit *bridge = RelationshipJoin(scope, *unit, relationship, nullptr, index_values, optional_context, column);
		return plan::MakeColumn(bridge->alias, mapping.target_key);
	}
	}
	RefuseAt(column, "unknown mapping kind");
}

// [1,<property>,jt_<source>\x01<relationship>\x01<target>]: a property stored on
// the bridge that joins source to target through the relationship.
plan::ScalarPtr StatementLowerer::LowerRelationshipProperty(const bound::Expr &column, Scope &scope,
                                                            bool optional_context) {
	std::string source_alias, name, target_alias;
	SplitJoinTableAlias(column.value, source_alias, name, target_alias);
	Unit *source = FindVariable(scope, source_alias, column);
	Unit *target = FindVariable(scope, target_alias, column);
	const RelationshipEntry &relationship = RequireRelationship(*source, name, column);
	if (CheckedMapping(relationship).kind != MappingKind::JT) {
		RefuseAt(column, "relationship '" + name + "' of '" + relationship.source +
		                     "' has no bridge table, so it stores no property '" + column.name + "'");
	}
	if (!column.args.empty()) {
		RefuseAt(column, "the relationship property '" + column.name + "' takes no index values");
	}
	// the bridge of the call (or navigation) that related the two, whatever its index values
	std::string prefix = std::string("call") + kSep + source_alias + kSep + name + kSep + target_alias + kSep;
	for (Scope *current = &scope; current; current = current->parent) {
		auto it = current->shared_joins.lower_bound(prefix);
		if (it != current->shared_joins.end() && it->first.starts_with(prefix)) {
			return plan::MakeColumn(it->second->alias, column.name);
		}
	}
	Unit *bridge = RelationshipJoin(scope, *source, relationship, target, {}, optional_context, column);
	return plan::MakeColumn(bridge->alias, column.name);
}

void StatementLowerer::LowerRelationshipCall(const bound::Expr &call, Scope &scope) {
	Unit *source = FindVariable(scope, call.value, call);
	Unit *target = FindVariable(scope, call.extra, call);
	const RelationshipEntry &relationship = RequireRelationship(*source, call.name, call);
	// An optional call joins its optional end (and the bridge) with LEFT JOIN,
	// when that end is quantified in this scope. The optional end is the target,
	// unless only the source was made optional: then the target is the side
	// the call hangs on, and it stays required.
	Unit *optional_end = source->optional_by_flag && !target->optional_by_flag ? source : target;
	bool optional = call.optional && IsOwnedBy(scope, *optional_end);
	if (optional) {
		optional_end->optional = true;
	}
	Relate(scope, *source, relationship, *target, optional, call);
}

// The conditions that make `target` what `source` reaches through the relationship.
void StatementLowerer::Relate(Scope &scope, Unit &source, const RelationshipEntry &relationship, Unit &target,
                              bool optional, const bound::Expr &at) {
	const Mapping &mapping = CheckedMapping(relationship);
	switch (mapping.kind) {
	case MappingKind::FK:
		AddConjunct(scope,
		            plan::MakeCompare(plan::CompareOp::Eq, VariableKey(target, at),
		                              plan::MakeColumn(source.alias, mapping.column)),
		            true);
		return;
	case MappingKind::FKT:
		AddConjunct(scope,
		            plan::MakeCompare(plan::CompareOp::Eq, plan::MakeColumn(target.alias, mapping.column),
		                              VariableKey(source, at)),
		            true);
		return;
	case MappingKind::JT:
		RelationshipJoin(scope, source, relationship, &target, {}, optional, at);
		return;
	case MappingKind::JV:
		RefuseAt(at, "relationship '" + relationship.name + "' of '" + relationship.source +
		                 "' holds values, not entities; compare it with a value instead");
	}
}

Unit *StatementLowerer::LowerValuedCall(const bound::Expr &call, Scope &scope) {
	auto done = valued_calls_.find(&call);
	if (done != valued_calls_.end()) {
		return done->second;
	}
	Unit *source = FindVariable(scope, call.value, call);
	Unit *target = FindVariable(scope, call.extra, call);
	const RelationshipEntry &relationship = RequireRelationship(*source, call.name, call);
	const Mapping &mapping = CheckedMapping(relationship);
	size_t indexes = mapping.index_keys.size();
	size_t given = call.args.size();
	// A bridge without a value column is called with its index values alone:
	// the call of a relationship of three concepts names its middle that way.
	bool valueless_call = mapping.kind == MappingKind::JT && mapping.value_column.empty() && indexes > 0 &&
	                      given == indexes;
	if (mapping.kind != MappingKind::JT || (mapping.value_column.empty() && !valueless_call)) {
		RefuseAt(call, "relationship '" + call.name + "' of '" + relationship.source +
		                   "' carries no value (its mapping is '" + relationship.mapping_text + "')");
	}
	// the value comes first unless it is missing: then only index values follow the target
	bool has_value = !valueless_call && given == indexes + 1;
	if (!has_value && given != indexes) {
		RefuseAt(call, "valued relationship '" + call.name + "' takes its value and " + std::to_string(indexes) +
		                   " index values, got " + std::to_string(given) + " children after the target");
	}
	std::vector<const Expr *> index_values;
	for (size_t i = has_value ? 1 : 0; i < given; ++i) {
		index_values.push_back(&call.args[i]);
	}
	Unit *bridge = RelationshipJoin(scope, *source, relationship, target, index_values, false, call);
	valued_calls_[&call] = bridge;
	if (has_value) {
		const Expr &value = StripAlias(call.args[0]);
		plan::ScalarPtr column = plan::MakeColumn(bridge->alias, mapping.value_column);
		PrimitiveBinding *binding =
		    value.kind == ExprKind::Variable && value.primitive ? FindBinding(scope, value.name) : nullptr;
		if (binding && binding->conjunct == &call) {
			AddConjunct(scope, plan::MakeUnary(plan::ScalarKind::IsNotNull, std::move(column)));
		} else if (value.kind == ExprKind::Literal && value.literal == bound::LiteralKind::Null) {
			AddConjunct(scope, plan::MakeUnary(plan::ScalarKind::IsNull, std::move(column)));
		} else {
			AddConjunct(scope, plan::MakeCompare(plan::CompareOp::Eq, std::move(column), LowerValue(value, scope)));
		}
	}
	return bridge;
}

// [0,c,Company[1,works_at,p]]: c is what p reaches through works_at.
void StatementLowerer::LowerNavigation(const bound::Expr &variable, Scope &scope) {
	const Expr &step = StripAlias(*variable.path);
	if (step.kind != ExprKind::Column) {
		RefuseAt(step, "a navigation step is a column of another variable");
	}
	if (!step.args.empty()) {
		RefuseAt(step, "a navigation step takes no index values");
	}
	Unit *target = scope.variables.at(variable.name);
	Unit *source = FindVariableOrNull(scope, step.value);
	Member member;
	if (source && source->entry) {
		member = FindMember(catalog_, *source->entry, step.name);
	}
	if (member.relationship) {
		Relate(scope, *source, *member.relationship, *target, target->optional, step);
		return;
	}
	// a plain property holding keys: the target's key equals the value read
	AddConjunct(scope,
	            plan::MakeCompare(plan::CompareOp::Eq, VariableKey(*target, variable),
	                              LowerValue(step, scope, target->optional)),
	            true);
}

} // namespace drev
