// Rules to writes, and writes to strata. See program.hpp.
#include "datalog/program.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "common/sql_text.hpp"
#include "compiler/catalog_lookup.hpp"
#include "compiler/compile_error.hpp"
#include "compiler/function_vocabulary.hpp"

namespace drev {

namespace {

using bound::CallKind;
using bound::Expr;
using bound::ExprKind;
using bound::HeadKind;
using bound::RuleHead;

[[noreturn]] void Refuse(const std::string &rule, const std::string &reason) {
	throw CompileError("drev: rule '" + rule + "': " + reason);
}

[[noreturn]] void RefuseAt(const std::string &rule, const std::string &reason, uint32_t offset) {
	Refuse(rule, reason + " (at byte " + std::to_string(offset) + ")");
}

std::string Upper(std::string text) {
	std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
	return text;
}

// Calls `visit(expr, negated)` on every expression of `statement` and of the
// statements it embeds; `negated` when a NOT or a function that reads a whole
// group of rows (an aggregate of the vocabulary, a window, a per-group top)
// holds it: such a read can lose rows as rows are added.
template <class Visit>
void VisitExpr(const Expr &expr, bool negated, Visit &visit) {
	visit(expr, negated);
	bool group = expr.kind == ExprKind::FunctionCall &&
	             (IsAggregate(expr.name) || expr.call == CallKind::Window || expr.call == CallKind::TopPerGroup);
	negated = negated || expr.kind == ExprKind::Not || group;
	bound::ForEachChild(expr, [&](const Expr &child) { VisitExpr(child, negated, visit); });
}

template <class Visit>
void VisitStatement(const bound::Statement &statement, Visit &visit) {
	bound::ForEachTopExpr(statement, [&](const Expr &expr) { VisitExpr(expr, false, visit); });
}

// One read of a body: the table it reads (empty when it reads no table of its
// own, a property of a row read already), the relation (see
// DatalogWrite::relation), and whether it scans the table itself (a join of
// its own, which a semi-naive round can swap for the new rows).
struct Read {
	std::string table;
	std::string relation;
	bool negated = false;
	bool scan = false;
};

// The relationship's pairs as read: its storage, as lowering joins it.
std::optional<Read> RelationshipRead(const CatalogSnapshot &catalog, const std::string &concept_name,
                                     const std::string &name) {
	const RelationshipEntry *relationship = FindMember(catalog, concept_name, name).relationship;
	if (!relationship) {
		return std::nullopt;
	}
	PairStorage storage = StoredPairs(catalog, *relationship);
	if (storage.table.empty()) {
		return std::nullopt;
	}
	Read read;
	read.table = storage.table;
	read.relation = storage.column.empty() ? storage.table : storage.table + "." + storage.column;
	read.scan = true;
	return read;
}

// Every read of `statement`, resolved against the catalog; aliases resolve
// through `variables`.
std::vector<Read> Reads(const bound::Statement &statement, const std::map<std::string, std::string> &variables,
                        const CatalogSnapshot &catalog) {
	std::vector<Read> reads;
	auto concept_of = [&](const std::string &alias) -> const std::string * {
		auto it = variables.find(alias);
		return it == variables.end() ? nullptr : &it->second;
	};
	auto visit = [&](const Expr &expr, bool negated) {
		std::optional<Read> read;
		switch (expr.kind) {
		case ExprKind::Variable:
			if (auto *entry = expr.primitive ? nullptr : FindConcept(catalog, expr.value)) {
				read = Read {entry->table, entry->table, false, true};
			}
			break;
		case ExprKind::RelationshipCall:
		case ExprKind::ValuedRelationshipCall:
			if (auto *concept_name = concept_of(expr.value)) {
				read = RelationshipRead(catalog, *concept_name, expr.name);
			}
			break;
		case ExprKind::Column: {
			std::string source, relationship, target;
			if (SplitJoinTableAlias(expr.value, source, relationship, target)) {
				// a property of the bridge rows the call between the two reads
				auto *concept_name = concept_of(source);
				if (concept_name && (read = RelationshipRead(catalog, *concept_name, relationship))) {
					read->scan = false;
				}
				break;
			}
			auto *concept_name = concept_of(expr.value);
			auto *entry = concept_name ? FindConcept(catalog, *concept_name) : nullptr;
			if (!entry) {
				break;
			}
			Member member = FindMember(catalog, *entry, expr.name);
			if (member.property && expr.args.empty()) {
				read = Read {"", entry->table + "." + member.property->column, false, false};
			} else if (member.relationship && (read = RelationshipRead(catalog, *concept_name, expr.name))) {
				// a key column of the variable's own row joins nothing
				if (member.relationship->mapping.kind == MappingKind::FK) {
					read->table.clear();
					read->scan = false;
				}
			}
			break;
		}
		case ExprKind::Compare:
		case ExprKind::Arithmetic:
		case ExprKind::Membership:
		case ExprKind::And:
		case ExprKind::Or:
		case ExprKind::Not:
		case ExprKind::IsNotNull:
		case ExprKind::Alias:
		case ExprKind::Literal:
		case ExprKind::List:
		case ExprKind::EntityCreation:
		case ExprKind::GraphAlgorithmCall:
		case ExprKind::FunctionCall:
		case ExprKind::Query:
		case ExprKind::SetOperation:
			break;
		}
		if (read) {
			read->negated = negated;
			reads.push_back(std::move(*read));
		}
	};
	VisitStatement(statement, visit);
	return reads;
}

// The bridge column holding the middle participant of a relationship whose
// reading names three concepts, as its key's text.
constexpr const char *kMiddleColumn = "field_1";

// One value a head writes into `column`: the key of a variable's row, that key
// as text, or a value of the head itself.
struct HeadValue {
	enum class Kind : uint8_t { Key, KeyAsText, Own } kind = Kind::Own;
	std::string column;
	const ConceptEntry *concept_entry = nullptr; // Key, KeyAsText
	std::string alias;                            // Key, KeyAsText
	const Expr *expr = nullptr;                   // Own
};

HeadValue Key(std::string column, const ConceptEntry &concept_entry, std::string alias,
              HeadValue::Kind kind = HeadValue::Kind::Key) {
	HeadValue value;
	value.kind = kind;
	value.column = std::move(column);
	value.concept_entry = &concept_entry;
	value.alias = std::move(alias);
	return value;
}

HeadValue Own(std::string column, const Expr &expr) {
	HeadValue value;
	value.column = std::move(column);
	value.expr = &expr;
	return value;
}

std::string KeyColumnName(const ConceptEntry &concept_entry) {
	return concept_entry.key_columns.empty() ? std::string("id") : concept_entry.key_columns.front();
}

// The head's values as the projections of its bound body.
std::vector<Expr> BoundProjections(const std::vector<HeadValue> &values) {
	std::vector<Expr> out;
	for (auto &value : values) {
		Expr projected;
		switch (value.kind) {
		case HeadValue::Kind::Key:
			projected = bound::MakeColumnRef(KeyColumnName(*value.concept_entry), value.alias);
			break;
		case HeadValue::Kind::KeyAsText: {
			Expr cast;
			cast.kind = ExprKind::FunctionCall;
			cast.name = "cast";
			Expr type;
			type.kind = ExprKind::Literal;
			type.literal = bound::LiteralKind::String;
			type.value = "VARCHAR";
			cast.args.push_back(bound::MakeColumnRef(KeyColumnName(*value.concept_entry), value.alias));
			cast.args.push_back(std::move(type));
			projected = std::move(cast);
			break;
		}
		case HeadValue::Kind::Own:
			projected = bound::CloneExpr(*value.expr);
			break;
		}
		out.push_back(bound::MakeAlias(value.column, std::move(projected)));
	}
	return out;
}

// An aggregate of a head grouped `.per(...)` exactly the head's own key
// variables (`d.heads(count(e).per(d))`) is grouped as the head is: the body
// is grouped by those variables. Keys of any other shape stay for the
// compiler to judge.
void GroupByHeadKeys(bound::Query &body, const std::vector<HeadValue> &values) {
	if (!body.group_keys.empty()) {
		return;
	}
	std::set<std::string> head_keys;
	for (auto &value : values) {
		if (value.kind != HeadValue::Kind::Own) {
			head_keys.insert(value.alias);
		}
	}
	const Expr *grouped = nullptr;
	bool all_head_keys = true;
	std::function<void(const Expr &)> walk = [&](const Expr &expr) {
		if (expr.kind == ExprKind::Query || expr.kind == ExprKind::SetOperation) {
			return; // grouped on its own
		}
		if (expr.kind == ExprKind::FunctionCall && expr.call == CallKind::Aggregate && !expr.keys.empty()) {
			std::set<std::string> per;
			for (auto &key : expr.keys) {
				const Expr &stripped = bound::StripAlias(key);
				if (stripped.kind == ExprKind::Variable && !stripped.primitive) {
					per.insert(stripped.name);
				} else {
					all_head_keys = false;
				}
			}
			all_head_keys = all_head_keys && per == head_keys;
			grouped = &expr;
			return;
		}
		bound::ForEachChild(expr, walk);
	};
	for (auto &projection : body.projections) {
		walk(projection);
	}
	if (grouped && all_head_keys) {
		for (auto &key : grouped->keys) {
			body.group_keys.push_back(bound::CloneExpr(key));
		}
	}
}

// A head made a write: the write without its bodies, and the values it projects.
struct HeadWrite {
	DatalogWrite write;
	std::vector<HeadValue> values;
};

class HeadResolver {
public:
	HeadResolver(const std::string &rule, const CatalogSnapshot &catalog,
	             const std::map<std::string, std::string> &variables)
	    : rule_(rule), catalog_(catalog), variables_(variables) {
	}

	HeadWrite Resolve(const RuleHead &head) {
		switch (head.kind) {
		case HeadKind::Entity:
			return Entity(head);
		case HeadKind::Relationship:
			return Relationship(head);
		case HeadKind::Valued:
			return Valued(head);
		case HeadKind::Value:
			return Value(head);
		}
		RefuseAt(rule_, "a head of an unknown kind", head.expr.offset);
	}

private:
	const std::string &rule_;
	const CatalogSnapshot &catalog_;
	const std::map<std::string, std::string> &variables_;

	HeadWrite Entity(const RuleHead &head) {
		auto *concept_entry = FindConcept(catalog_, head.expr.name);
		if (!concept_entry) {
			RefuseAt(rule_, "its head creates '" + head.expr.name + "', which is not a registered concept",
			         head.expr.offset);
		}
		HeadWrite out;
		out.write.table = concept_entry->table;
		for (size_t i = 0; i < head.expr.args.size(); ++i) {
			auto &field = head.expr.args[i];
			out.write.columns.push_back(field.name);
			out.values.push_back(Own(field.name, field.args[0]));
		}
		auto &columns = out.write.columns;
		bool keyed = !concept_entry->key_columns.empty() && columns.size() > concept_entry->key_columns.size() &&
		             std::all_of(concept_entry->key_columns.begin(), concept_entry->key_columns.end(),
		                         [&](const std::string &key) {
			                         return std::find(columns.begin(), columns.end(), key) != columns.end();
		                         });
		if (keyed) {
			out.write.entity_key = concept_entry->key_columns;
		}
		return out;
	}

	// A write that sets `column` of the rows of `concept_entry` keyed by `alias` to `value`.
	HeadWrite Update(const ConceptEntry &concept_entry, const std::string &alias, const std::string &column,
	                 const std::string &member, HeadValue value, uint32_t offset) {
		if (concept_entry.key_columns.size() != 1) {
			RefuseAt(rule_,
			         "its head sets '" + column + "' of '" + concept_entry.name +
			             "', whose rows have no single key column",
			         offset);
		}
		HeadWrite out;
		out.write.update = true;
		out.write.table = concept_entry.table;
		out.write.key_column = concept_entry.key_columns.front();
		out.write.member = concept_entry.name + "." + member;
		out.write.concept_name = concept_entry.name;
		out.write.columns = {kUpdateKey, column};
		value.column = column;
		out.values = {Key(kUpdateKey, concept_entry, alias), std::move(value)};
		return out;
	}

	// `alias.property = value`: the property's column set on the alias's rows.
	HeadWrite Value(const RuleHead &head) {
		auto &column = head.expr.args[0];
		auto variable = variables_.find(column.value);
		if (variable == variables_.end()) {
			RefuseAt(rule_, "its head sets '" + column.name + "' of a variable its body does not bind",
			         head.expr.offset);
		}
		if (!column.args.empty()) {
			return IndexedValue(head, variable->second);
		}
		auto *concept_entry = FindConcept(catalog_, variable->second);
		auto member = FindMember(catalog_, variable->second, column.name);
		auto *property = member.property;
		if (concept_entry && !property && member.relationship && member.relationship->mapping.kind == MappingKind::JV &&
		    member.relationship->mapping.index_keys.empty() && !member.relationship->mapping.source_qualified) {
			// A member kept in a value bridge (a flag beside a table the library
			// does not own, among others): the value is a row of that bridge.
			return IndexedValue(head, variable->second);
		}
		if (!concept_entry || !property) {
			RefuseAt(rule_,
			         "its head sets '" + variable->second + "." + column.name + "', which is not a registered property",
			         head.expr.offset);
		}
		return Update(*concept_entry, column.value, property->column, column.name, Own("", head.expr.args[1]),
		              head.expr.offset);
	}

	// `alias.member[index values] = value`: a row of the member's value bridge,
	// keyed by the alias's entity and the index values (none where the bridge
	// has no index columns).
	HeadWrite IndexedValue(const RuleHead &head, const std::string &concept_name) {
		auto &column = head.expr.args[0];
		auto *concept_entry = FindConcept(catalog_, concept_name);
		auto *relationship = FindMember(catalog_, concept_name, column.name).relationship;
		if (!concept_entry || !relationship) {
			RefuseAt(rule_,
			         "its head sets '" + concept_name + "." + column.name +
			             "' by index values, but it is not a registered relationship",
			         head.expr.offset);
		}
		auto &mapping = relationship->mapping;
		if (mapping.kind != MappingKind::JV || mapping.source_qualified ||
		    mapping.index_keys.empty() != column.args.empty()) {
			RefuseAt(rule_,
			         "its head sets '" + column.name + "' by index values, but it is stored as '" +
			             relationship->mapping_text + "'; only a value bridge with index columns takes them",
			         head.expr.offset);
		}
		if (column.args.size() != mapping.index_keys.size()) {
			RefuseAt(rule_,
			         "its head sets '" + column.name + "' with " + std::to_string(column.args.size()) +
			             " index values, but it has " + std::to_string(mapping.index_keys.size()) + " index columns",
			         head.expr.offset);
		}
		HeadWrite out;
		out.write.table = mapping.table;
		out.write.columns = {mapping.source_key};
		out.values = {Key(mapping.source_key, *concept_entry, column.value)};
		for (size_t i = 0; i < mapping.index_keys.size(); ++i) {
			out.write.columns.push_back(mapping.index_keys[i]);
			out.values.push_back(Own(mapping.index_keys[i], column.args[i]));
		}
		out.write.columns.push_back(mapping.target_key);
		out.values.push_back(Own(mapping.target_key, head.expr.args[1]));
		return out;
	}

	const ConceptEntry &Participant(const RuleHead &head, const std::string &alias) {
		auto variable = variables_.find(alias);
		if (variable == variables_.end()) {
			RefuseAt(rule_, "its head '" + head.expr.name + "' uses a variable its body does not bind",
			         head.expr.offset);
		}
		auto *entry = FindConcept(catalog_, variable->second);
		if (!entry) {
			RefuseAt(rule_, "its head '" + head.expr.name + "' joins a concept that is not registered",
			         head.expr.offset);
		}
		return *entry;
	}

	const RelationshipEntry &HeadRelationship(const RuleHead &head) {
		auto source = variables_.find(head.expr.value);
		auto target = variables_.find(head.expr.extra);
		if (source == variables_.end() || target == variables_.end()) {
			RefuseAt(rule_, "its head '" + head.expr.name + "' uses a variable its body does not bind",
			         head.expr.offset);
		}
		auto *relationship = FindMember(catalog_, source->second, head.expr.name).relationship;
		if (!relationship) {
			RefuseAt(rule_,
			         "its head writes '" + source->second + "." + head.expr.name +
			             "', which is not a registered relationship",
			         head.expr.offset);
		}
		return *relationship;
	}

	static bool PlainBridge(const Mapping &mapping) {
		return mapping.kind == MappingKind::JT && !mapping.source_qualified && !mapping.target_qualified &&
		       mapping.index_keys.empty();
	}

	// A bridge of three participants: plain, its one index column the middle one
	// (queries read that column as an index value).
	static bool ThreeParticipantBridge(const Mapping &mapping) {
		return mapping.kind == MappingKind::JT && !mapping.source_qualified && !mapping.target_qualified &&
		       (mapping.index_keys.empty() ||
		        (mapping.index_keys.size() == 1 && mapping.index_keys.front() == kMiddleColumn));
	}

	HeadWrite Relationship(const RuleHead &head) {
		auto &relationship = HeadRelationship(head);
		auto &mapping = relationship.mapping;
		auto &call = head.expr;
		if (!head.middle.empty()) {
			// three participants: the middle one's key goes into the bridge's
			// middle column as text, as a direct definition writes it
			if (!ThreeParticipantBridge(mapping) || !mapping.value_column.empty()) {
				RefuseAt(rule_,
				         "its head writes '" + call.name + "' of three participants stored as '" +
				             relationship.mapping_text + "'; only a plain bridge table holds three participants",
				         call.offset);
			}
			auto &source = Participant(head, call.value);
			auto &target = Participant(head, call.extra);
			auto &middle = Participant(head, head.middle);
			if (middle.key_columns.size() != 1) {
				RefuseAt(rule_,
				         "its head '" + call.name + "' names '" + middle.name +
				             "' in the middle, whose rows have no single key column",
				         call.offset);
			}
			HeadWrite out;
			out.write.table = mapping.table;
			out.write.columns = {mapping.source_key, kMiddleColumn, mapping.target_key};
			out.values = {Key(mapping.source_key, source, call.value),
			              Key(kMiddleColumn, middle, head.middle, HeadValue::Kind::KeyAsText),
			              Key(mapping.target_key, target, call.extra)};
			return out;
		}
		auto variable_concept = [&](const std::string &alias) { return FindConcept(catalog_, variables_.at(alias)); };
		auto *source_concept = variable_concept(call.value);
		auto *target_concept = variable_concept(call.extra);
		if (mapping.kind == MappingKind::FK && !mapping.source_qualified && !mapping.target_qualified &&
		    source_concept && target_concept) {
			return Update(*source_concept, call.value, mapping.column, call.name, Key("", *target_concept, call.extra),
			              call.offset);
		}
		if (!PlainBridge(mapping) || !mapping.value_column.empty()) {
			RefuseAt(rule_,
			         "its head writes '" + call.name + "' stored as '" + relationship.mapping_text +
			             "'; only plain bridge tables are evaluated yet",
			         call.offset);
		}
		auto &source = Participant(head, call.value);
		auto &target = Participant(head, call.extra);
		HeadWrite out;
		out.write.table = mapping.table;
		out.write.bridge = true;
		out.write.columns = {mapping.source_key, mapping.target_key};
		out.values = {Key(mapping.source_key, source, call.value), Key(mapping.target_key, target, call.extra)};
		return out;
	}

	// `source.relationship(target, index values, value)`: a row of the bridge
	// with its index columns and its value column.
	HeadWrite Valued(const RuleHead &head) {
		auto &relationship = HeadRelationship(head);
		auto &mapping = relationship.mapping;
		auto &call = head.expr;
		bool plain_ends = mapping.kind == MappingKind::JT && !mapping.source_qualified && !mapping.target_qualified;
		if (!plain_ends || mapping.value_column.empty()) {
			RefuseAt(rule_,
			         "its head writes '" + call.name + "' stored as '" + relationship.mapping_text +
			             "'; only a bridge table with one value column is evaluated for a value head",
			         call.offset);
		}
		size_t indexes = call.args.size() - 1;
		if (indexes != mapping.index_keys.size()) {
			RefuseAt(rule_,
			         "its head writes '" + call.name + "' with " + std::to_string(indexes) +
			             " index values, but its bridge has " + std::to_string(mapping.index_keys.size()) +
			             " index columns",
			         call.offset);
		}
		auto &source = Participant(head, call.value);
		auto &target = Participant(head, call.extra);
		HeadWrite out;
		out.write.table = mapping.table;
		out.write.columns = {mapping.source_key, mapping.target_key};
		out.values = {Key(mapping.source_key, source, call.value), Key(mapping.target_key, target, call.extra)};
		for (size_t i = 0; i < indexes; ++i) {
			out.write.columns.push_back(mapping.index_keys[i]);
			out.values.push_back(Own(mapping.index_keys[i], call.args[1 + i]));
		}
		out.write.columns.push_back(mapping.value_column);
		out.values.push_back(Own(mapping.value_column, call.args[0]));
		return out;
	}
};

} // namespace

std::vector<DatalogWrite> PrepareRule(const std::string &name, const Node &rule, const CatalogSnapshot &catalog) {
	bound::Rule bound_rule;
	try {
		bound_rule = bound::BindRule(rule);
	} catch (const CompileError &error) {
		std::string message = error.what();
		Refuse(name, message.starts_with("drev: ") ? message.substr(6) : message);
	}
	std::string semiring_name;
	std::string semiring_add;
	if (auto &semiring = bound_rule.semiring) {
		semiring_name = semiring->name;
		auto add = Upper(semiring->add);
		if (add == "MIN" || add == "MAX" || add == "SUM") {
			semiring_add = AsciiLower(add);
		} else if (add != "OR") {
			RefuseAt(name,
			         "the semiring '" + semiring_name + "' adds by '" + semiring->add +
			             "'; only MIN, MAX, SUM and OR are evaluated",
			         semiring->offset);
		}
	}
	auto variables = bound::VariableConcepts(bound_rule.body);
	auto body_reads = Reads(bound_rule.body, variables, catalog);
	HeadResolver resolver(name, catalog, variables);
	std::vector<DatalogWrite> writes;
	for (auto &head : bound_rule.heads) {
		auto resolved = resolver.Resolve(head);
		DatalogWrite &write = resolved.write;
		write.rule = name;
		write.semiring = semiring_name;
		if (!semiring_add.empty()) {
			bool valued = head.kind == HeadKind::Valued;
			if (valued && write.columns.size() != 3) {
				// a fold keys its values by the pair alone
				RefuseAt(name,
				         "the semiring '" + semiring_name +
				             "' folds a relationship's value by its pair, so its head takes no index values",
				         head.expr.offset);
			}
			if (!write.update && !valued) {
				RefuseAt(name,
				         "the semiring '" + semiring_name +
				             "' folds values, so its head must set a property or a relationship's value",
				         head.expr.offset);
			}
			write.pair_value = valued;
			write.semiring_add = semiring_add;
		}
		auto body = bound::WithProjections(bound_rule.body, BoundProjections(resolved.values));
		GroupByHeadKeys(*body.query, resolved.values);
		write.body = std::make_shared<const bound::Statement>(std::move(body));
		write.relation = write.update ? write.table + "." + write.columns[1] : write.table;
		for (auto &read : body_reads) {
			if (!read.table.empty()) {
				write.reads.insert(read.table);
				if (read.negated) {
					write.negated.insert(read.table);
				}
			}
			write.read_relations.insert(read.relation);
			if (read.negated) {
				write.negated_relations.insert(read.relation);
			}
		}
		// The head's values are read too (`b.val = min(a.val + e.w)` reads val);
		// a head's aggregate is the fold it writes by, not a negation.
		bound::Statement projections;
		projections.query = std::make_unique<bound::Query>();
		projections.query->projections = BoundProjections(resolved.values);
		for (auto &read : Reads(projections, variables, catalog)) {
			write.read_relations.insert(read.relation);
		}
		writes.push_back(std::move(write));
	}
	return writes;
}

size_t CountReads(const DatalogWrite &write, const std::string &table, const CatalogSnapshot &catalog) {
	if (!write.body) {
		return 0;
	}
	size_t count = 0;
	for (auto &read : Reads(*write.body, bound::VariableConcepts(*write.body), catalog)) {
		count += read.scan && read.table == table ? 1 : 0;
	}
	return count;
}

CatalogSnapshot WithTableReplaced(const CatalogSnapshot &catalog, const std::string &table,
                                  const std::string &replacement) {
	CatalogSnapshot copy = catalog;
	copy.views.clear();
	for (auto &[name, entry] : copy.concepts) {
		if (entry.table == table) {
			entry.table = replacement;
		}
	}
	for (auto &[key, entry] : copy.relationships) {
		if (entry.mapping.IsBridge() && entry.mapping.table == table) {
			entry.mapping.table = replacement;
		}
	}
	// Views of the original catalog would still read the original table.
	for (auto &[name, sql] : catalog.views) {
		copy.views.emplace(name, sql);
	}
	return copy;
}

std::vector<DatalogStratum> Stratify(std::vector<DatalogWrite> writes) {
	// Relations are the nodes; a write adds an edge from each relation it reads
	// to the one it writes, and rows of a table reach each of its columns.
	std::map<std::string, std::set<std::string>> edges;
	for (auto &write : writes) {
		edges[write.relation];
		for (auto &read : write.read_relations) {
			edges[read].insert(write.relation);
		}
	}
	std::vector<std::string> columns;
	for (auto &[relation, successors] : edges) {
		if (relation.find('.') != std::string::npos) {
			columns.push_back(relation);
		}
	}
	for (auto &column : columns) {
		auto table = column.substr(0, column.rfind('.'));
		if (edges.count(table)) {
			edges[table].insert(column);
		}
	}
	// Tarjan's components, iteratively: deep recursion chains cannot exhaust the stack.
	std::map<std::string, size_t> index, low;
	std::set<std::string> on_stack;
	std::vector<std::string> stack;
	std::vector<std::vector<std::string>> components; // reverse topological order
	size_t counter = 0;
	for (auto &[start, unused] : edges) {
		if (index.count(start)) {
			continue;
		}
		struct Frame {
			std::string node;
			std::set<std::string>::const_iterator next;
		};
		std::vector<Frame> frames;
		auto open = [&](const std::string &node) {
			index[node] = low[node] = counter++;
			stack.push_back(node);
			on_stack.insert(node);
			frames.push_back({node, edges[node].cbegin()});
		};
		open(start);
		while (!frames.empty()) {
			auto &frame = frames.back();
			if (frame.next != edges[frame.node].cend()) {
				auto successor = *frame.next++;
				if (!index.count(successor)) {
					open(successor);
				} else if (on_stack.count(successor)) {
					low[frame.node] = std::min(low[frame.node], index[successor]);
				}
				continue;
			}
			auto node = frame.node;
			frames.pop_back();
			if (!frames.empty()) {
				low[frames.back().node] = std::min(low[frames.back().node], low[node]);
			}
			if (low[node] == index[node]) {
				std::vector<std::string> component;
				std::string member;
				do {
					member = stack.back();
					stack.pop_back();
					on_stack.erase(member);
					component.push_back(member);
				} while (member != node);
				components.push_back(std::move(component));
			}
		}
	}
	std::reverse(components.begin(), components.end());
	std::vector<DatalogStratum> strata;
	for (auto &component : components) {
		DatalogStratum stratum;
		stratum.relations.insert(component.begin(), component.end());
		// A read of a column depends on the rows of its table too.
		auto in_stratum = [&](const std::string &relation) {
			if (stratum.relations.count(relation)) {
				return true;
			}
			auto dot = relation.rfind('.');
			return dot != std::string::npos && stratum.relations.count(relation.substr(0, dot)) > 0;
		};
		for (auto &write : writes) {
			if (!stratum.relations.count(write.relation)) {
				continue;
			}
			for (auto &read : write.read_relations) {
				if (in_stratum(read)) {
					stratum.recursive = true;
					if (write.negated_relations.count(read)) {
						throw CompileError("drev: rule '" + write.rule + "' is not stratifiable: it negates or "
						                   "aggregates '" + read + "', which its own recursion writes");
					}
				}
			}
			stratum.tables.insert(write.table);
			stratum.writes.push_back(write);
		}
		if (!stratum.writes.empty()) {
			strata.push_back(std::move(stratum));
		}
	}
	return strata;
}

namespace {

// Collects the tables a plan scans; false once it meets SQL text it cannot read.
class ScannedTables {
public:
	bool Statement(const plan::Statement &statement) {
		for (auto &cte : statement.ctes) {
			// The engine's own CTEs say what they read; a scan of one reads that.
			if (cte.reads.empty()) {
				return false;
			}
			tables.insert(cte.reads.begin(), cte.reads.end());
			ctes_.insert(cte.name);
		}
		return Rel(*statement.root);
	}

	std::set<std::string> tables;

private:
	std::set<std::string> ctes_;

	bool Rel(const plan::Rel &rel) {
		switch (rel.kind) {
		case plan::RelKind::Single:
			return true;
		case plan::RelKind::Scan:
			if (rel.source == plan::ScanSource::Sql || rel.table.empty()) {
				return false;
			}
			if (rel.table.size() != 1 || !ctes_.count(rel.table[0])) {
				tables.insert(rel.table.back());
			}
			return true;
		case plan::RelKind::Join:
			return Rel(*rel.left) && Rel(*rel.right) && Scalar(rel.condition);
		case plan::RelKind::SetOperation:
			for (auto &member : rel.members) {
				if (!Statement(*member)) {
					return false;
				}
			}
			return true;
		case plan::RelKind::Filter:
		case plan::RelKind::Aggregate:
		case plan::RelKind::Project:
		case plan::RelKind::Sort:
		case plan::RelKind::Limit:
			break;
		}
		bool ok = Scalar(rel.condition);
		for (auto &group : rel.groups) {
			ok = ok && Scalar(group);
		}
		for (auto &item : rel.items) {
			ok = ok && Scalar(item.expr);
		}
		for (auto &key : rel.keys) {
			ok = ok && Scalar(key.expr);
		}
		return ok && (!rel.input || Rel(*rel.input));
	}

	bool Scalar(const plan::ScalarPtr &scalar) {
		if (!scalar) {
			return true;
		}
		bool ok = true;
		plan::VisitScalars(*scalar, [&](const plan::Scalar &node) {
			if (node.subquery) {
				ok = ok && Rel(*node.subquery);
			}
			if (node.statement) {
				ok = ok && Statement(*node.statement);
			}
		});
		return ok;
	}
};

} // namespace

std::optional<std::set<std::string>> PlanReads(const DatalogWrite &write, const CatalogSnapshot &catalog,
                                               const CompileOptions &options) {
	if (!write.body) {
		return std::nullopt;
	}
	try {
		return TablesScanned(CompilePlan(*write.body, catalog, options).plan);
	} catch (const CompileError &) {
		return std::nullopt;
	}
}

std::optional<std::set<std::string>> TablesScanned(const plan::Statement &plan) {
	ScannedTables scanned;
	if (!scanned.Statement(plan)) {
		return std::nullopt;
	}
	return std::move(scanned.tables);
}

} // namespace drev
