// Rules to writes, and writes to strata. See program.hpp.
#include "datalog/program.hpp"

#include <algorithm>
#include <functional>
#include <map>

#include "compiler/catalog_lookup.hpp"
#include "compiler/compile_error.hpp"

namespace drev {

namespace {

[[noreturn]] void Refuse(const std::string &rule, const std::string &reason) {
	throw CompileError("drev: rule '" + rule + "': " + reason);
}

std::string Upper(std::string text) {
	std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
	return text;
}

// Alias to concept name, over every variable of the body and its subqueries.
void CollectVariables(const Node &node, std::map<std::string, std::string> &out) {
	if (node.type == NodeType::VARIABLE) {
		out.emplace(node.name, node.value);
	}
	for (auto &child : node.children) {
		CollectVariables(child, out);
	}
}

// The relationship `name` of `concept_name` or of the nearest ancestor declaring it.
const RelationshipEntry *FindRelationshipEntry(const CatalogSnapshot &catalog, const std::string &concept_name,
                                               const std::string &name) {
	auto *concept_entry = FindConcept(catalog, concept_name);
	return concept_entry ? FindMember(catalog, *concept_entry, name).relationship : nullptr;
}

// The table a relationship's pairs live in.
std::string RelationshipTable(const CatalogSnapshot &catalog, const RelationshipEntry &rel) {
	switch (rel.mapping.kind) {
	case MappingKind::JT:
	case MappingKind::JV:
		return rel.mapping.table;
	case MappingKind::FK: {
		auto *source = FindConcept(catalog, rel.source);
		return source ? source->table : std::string();
	}
	case MappingKind::FKT: {
		auto *target = FindConcept(catalog, rel.target);
		return target ? target->table : std::string();
	}
	}
	return std::string();
}

bool IsNegation(const Node &node) {
	if (node.type != NodeType::FUNCTION_CALL) {
		return false;
	}
	static const std::set<std::string> kinds {"NOT", "COUNT", "SUM", "MIN", "MAX", "AVG"};
	return kinds.count(Upper(node.name)) > 0;
}

// Visits every table read under `node`, with whether a negation or aggregate holds it.
void VisitReads(const Node &node, const std::map<std::string, std::string> &variables,
                const CatalogSnapshot &catalog, bool negated,
                const std::function<void(const std::string &, bool)> &visit) {
	negated = negated || IsNegation(node);
	if (node.type == NodeType::VARIABLE) {
		if (auto *concept_entry = FindConcept(catalog, node.value)) {
			visit(concept_entry->table, negated);
		}
	} else if (node.type == NodeType::RELATIONSHIP_CALL || node.type == NodeType::VALUED_RELATIONSHIP_CALL) {
		auto alias = variables.find(node.value);
		if (alias != variables.end()) {
			if (auto *rel = FindRelationshipEntry(catalog, alias->second, node.name)) {
				visit(RelationshipTable(catalog, *rel), negated);
			}
		}
	}
	for (auto &child : node.children) {
		VisitReads(child, variables, catalog, negated, visit);
	}
}

// Visits every relation read under `node` (see DatalogWrite::relation), with
// whether a negation or aggregate holds it.
void VisitRelations(const Node &node, const std::map<std::string, std::string> &variables,
                    const CatalogSnapshot &catalog, bool negated,
                    const std::function<void(const std::string &, bool)> &visit) {
	negated = negated || IsNegation(node);
	if (node.type == NodeType::VARIABLE) {
		if (auto *concept_entry = FindConcept(catalog, node.value)) {
			visit(concept_entry->table, negated);
		}
	} else if (node.type == NodeType::COLUMN_REF && node.children.empty()) {
		auto alias = variables.find(node.value);
		if (alias != variables.end()) {
			auto *concept_entry = FindConcept(catalog, alias->second);
			auto *property = concept_entry ? FindMember(catalog, *concept_entry, node.name).property : nullptr;
			if (property) {
				visit(concept_entry->table + "." + property->column, negated);
			}
		}
	} else if (node.type == NodeType::RELATIONSHIP_CALL || node.type == NodeType::VALUED_RELATIONSHIP_CALL) {
		auto alias = variables.find(node.value);
		if (alias != variables.end()) {
			if (auto *rel = FindRelationshipEntry(catalog, alias->second, node.name)) {
				auto table = RelationshipTable(catalog, *rel);
				bool in_column = rel->mapping.kind == MappingKind::FK || rel->mapping.kind == MappingKind::FKT;
				if (!table.empty()) {
					visit(in_column ? table + "." + rel->mapping.column : table, negated);
				}
			}
		}
	}
	for (auto &child : node.children) {
		VisitRelations(child, variables, catalog, negated, visit);
	}
}

Node Alias(const std::string &column, Node value) {
	Node alias;
	alias.type = NodeType::ALIAS;
	alias.name = column;
	alias.children.push_back(std::move(value));
	return alias;
}

Node KeyColumn(const ConceptEntry &concept_entry, const std::string &alias) {
	Node column;
	column.type = NodeType::COLUMN_REF;
	column.name = concept_entry.key_columns.empty() ? std::string("id") : concept_entry.key_columns.front();
	column.value = alias;
	return column;
}

// The body with `projections` in place of its own.
Node WithProjections(const Node &body, std::vector<Node> projections) {
	Node query = body;
	Node list;
	list.type = NodeType::PROJECTIONS;
	list.children = std::move(projections);
	auto at = std::find_if(query.children.begin(), query.children.end(),
	                       [](const Node &child) { return child.type == NodeType::PROJECTIONS; });
	if (at == query.children.end()) {
		query.children.insert(query.children.begin(), std::move(list));
	} else {
		*at = std::move(list);
	}
	return query;
}

DatalogWrite EntityWrite(const std::string &name, const Node &head, const CatalogSnapshot &catalog) {
	auto *concept_entry = FindConcept(catalog, head.name);
	if (!concept_entry) {
		Refuse(name, "its head creates '" + head.name + "', which is not a registered concept");
	}
	DatalogWrite write;
	write.table = concept_entry->table;
	std::vector<Node> projections;
	for (auto &field : head.children) {
		if (field.type != NodeType::ALIAS || field.children.size() != 1) {
			Refuse(name, "an entity creation's fields must be ALIAS nodes holding one value");
		}
		write.columns.push_back(field.name);
		projections.push_back(field);
	}
	if (projections.empty()) {
		Refuse(name, "its head creates '" + head.name + "' with no fields");
	}
	write.query = Node();
	write.query.children = std::move(projections); // placed by the caller
	return write;
}

// The column of property `name` of `concept_name` or of the nearest ancestor declaring it.
const PropertyEntry *FindPropertyEntry(const CatalogSnapshot &catalog, const std::string &concept_name,
                                       const std::string &name) {
	auto *concept_entry = FindConcept(catalog, concept_name);
	return concept_entry ? FindMember(catalog, *concept_entry, name).property : nullptr;
}

// A write that sets `column` of the rows of `concept_entry` keyed by `alias` to `value`.
DatalogWrite UpdateWrite(const std::string &name, const ConceptEntry &concept_entry, const std::string &alias,
                         const std::string &column, Node value) {
	if (concept_entry.key_columns.size() != 1) {
		Refuse(name, "its head sets '" + column + "' of '" + concept_entry.name +
		                 "', whose rows have no single key column");
	}
	DatalogWrite write;
	write.update = true;
	write.table = concept_entry.table;
	write.key_column = concept_entry.key_columns.front();
	write.columns = {kUpdateKey, column};
	write.query.children = {Alias(kUpdateKey, KeyColumn(concept_entry, alias)), Alias(column, std::move(value))};
	return write;
}

// `alias.property = value` as a head: the property's column set on the alias's rows.
DatalogWrite ValueWrite(const std::string &name, const Node &head, const std::map<std::string, std::string> &variables,
                        const CatalogSnapshot &catalog) {
	if (head.name != "=" || head.children.size() != 2 || head.children[0].type != NodeType::COLUMN_REF ||
	    !head.children[0].children.empty()) {
		Refuse(name, "a head comparison must be 'property = value'");
	}
	auto &column_ref = head.children[0];
	auto variable = variables.find(column_ref.value);
	if (variable == variables.end()) {
		Refuse(name, "its head sets '" + column_ref.name + "' of a variable its body does not bind");
	}
	auto *concept_entry = FindConcept(catalog, variable->second);
	auto *property = FindPropertyEntry(catalog, variable->second, column_ref.name);
	if (!concept_entry || !property) {
		Refuse(name, "its head sets '" + variable->second + "." + column_ref.name +
		                 "', which is not a registered property");
	}
	return UpdateWrite(name, *concept_entry, column_ref.value, property->column, head.children[1]);
}

// The relationship a head `source.relationship(target, ...)` writes, and the
// concepts its two variables range over (null when one is not registered).
struct RelationshipHead {
	const RelationshipEntry *rel;
	std::string source_alias, target_alias;
	const ConceptEntry *source_concept, *target_concept;
};

RelationshipHead ResolveRelationshipHead(const std::string &name, const Node &head,
                                         const std::map<std::string, std::string> &variables,
                                         const CatalogSnapshot &catalog) {
	auto source = variables.find(head.value);
	auto target = variables.find(head.children[0].value);
	if (source == variables.end() || target == variables.end()) {
		Refuse(name, "its head '" + head.name + "' uses a variable its body does not bind");
	}
	auto *rel = FindRelationshipEntry(catalog, source->second, head.name);
	if (!rel) {
		Refuse(name, "its head writes '" + source->second + "." + head.name +
		                 "', which is not a registered relationship");
	}
	return {rel, head.value, head.children[0].value, FindConcept(catalog, source->second),
	        FindConcept(catalog, target->second)};
}

void RequireConcepts(const std::string &name, const Node &head, const RelationshipHead &resolved) {
	if (!resolved.source_concept || !resolved.target_concept) {
		Refuse(name, "its head '" + head.name + "' joins a concept that is not registered");
	}
}

// The bridge column holding the middle participant of a relationship whose
// reading names three concepts, as its key's text.
constexpr const char *kMiddleColumn = "field_1";

bool IsVariableArgument(const Node &node) {
	return node.type == NodeType::CONSTANT && node.name.empty();
}

// `source.relationship(middle, target)` as a head, for a relationship whose
// reading names three concepts: a row of its bridge, the middle participant's
// key written as text into the bridge's middle column, as a direct definition
// writes it.
DatalogWrite TernaryRelationshipWrite(const std::string &name, const Node &head,
                                      const std::map<std::string, std::string> &variables,
                                      const CatalogSnapshot &catalog) {
	Node pair = head;
	pair.children = {head.children[1]};
	auto resolved = ResolveRelationshipHead(name, pair, variables, catalog);
	auto &mapping = resolved.rel->mapping;
	if (mapping.kind != MappingKind::JT || mapping.source_qualified || mapping.target_qualified ||
	    !mapping.index_keys.empty() || !mapping.value_column.empty()) {
		Refuse(name, "its head writes '" + head.name + "' of three participants stored as '" +
		                 resolved.rel->mapping_text + "'; only a plain bridge table holds three participants");
	}
	RequireConcepts(name, head, resolved);
	auto middle = variables.find(head.children[0].value);
	if (middle == variables.end()) {
		Refuse(name, "its head '" + head.name + "' uses a variable its body does not bind");
	}
	auto *middle_concept = FindConcept(catalog, middle->second);
	if (!middle_concept) {
		Refuse(name, "its head '" + head.name + "' joins a concept that is not registered");
	}
	if (middle_concept->key_columns.size() != 1) {
		Refuse(name, "its head '" + head.name + "' names '" + middle_concept->name +
		                 "' in the middle, whose rows have no single key column");
	}
	Node as_text;
	as_text.type = NodeType::FUNCTION_CALL;
	as_text.name = "cast";
	Node type;
	type.type = NodeType::CONSTANT;
	type.value = "'VARCHAR'";
	as_text.children = {KeyColumn(*middle_concept, middle->first), std::move(type)};
	DatalogWrite write;
	write.table = mapping.table;
	write.columns = {mapping.source_key, kMiddleColumn, mapping.target_key};
	write.query.children = {Alias(mapping.source_key, KeyColumn(*resolved.source_concept, resolved.source_alias)),
	                        Alias(kMiddleColumn, std::move(as_text)),
	                        Alias(mapping.target_key, KeyColumn(*resolved.target_concept, resolved.target_alias))};
	return write;
}

DatalogWrite RelationshipWrite(const std::string &name, const Node &head,
                               const std::map<std::string, std::string> &variables,
                               const CatalogSnapshot &catalog) {
	if (head.children.size() == 2 && IsVariableArgument(head.children[0]) && IsVariableArgument(head.children[1])) {
		return TernaryRelationshipWrite(name, head, variables, catalog);
	}
	if (head.children.size() != 1 || head.children[0].type != NodeType::CONSTANT) {
		Refuse(name, "its head '" + head.name + "' must name one target variable");
	}
	auto resolved = ResolveRelationshipHead(name, head, variables, catalog);
	auto &mapping = resolved.rel->mapping;
	if (mapping.kind == MappingKind::FK && !mapping.source_qualified && !mapping.target_qualified &&
	    resolved.source_concept && resolved.target_concept) {
		return UpdateWrite(name, *resolved.source_concept, resolved.source_alias, mapping.column,
		                   KeyColumn(*resolved.target_concept, resolved.target_alias));
	}
	if (mapping.kind != MappingKind::JT || mapping.source_qualified || mapping.target_qualified ||
	    !mapping.index_keys.empty() || !mapping.value_column.empty()) {
		Refuse(name, "its head writes '" + head.name + "' stored as '" + resolved.rel->mapping_text +
		                 "'; only plain bridge tables are evaluated yet");
	}
	RequireConcepts(name, head, resolved);
	DatalogWrite write;
	write.table = mapping.table;
	write.bridge = true;
	write.columns = {mapping.source_key, mapping.target_key};
	write.query.children = {Alias(mapping.source_key, KeyColumn(*resolved.source_concept, resolved.source_alias)),
	                        Alias(mapping.target_key, KeyColumn(*resolved.target_concept, resolved.target_alias))};
	return write;
}

// `source.relationship(target, value)` as a head: a row of the relationship's
// bridge with its value column.
DatalogWrite ValuedRelationshipWrite(const std::string &name, const Node &head,
                                     const std::map<std::string, std::string> &variables,
                                     const CatalogSnapshot &catalog) {
	if (head.children.size() != 2 || head.children[0].type != NodeType::CONSTANT ||
	    !head.children[0].name.empty()) {
		Refuse(name, "its head '" + head.name + "' must name one target variable and one value, without index values");
	}
	auto resolved = ResolveRelationshipHead(name, head, variables, catalog);
	auto &mapping = resolved.rel->mapping;
	if (mapping.kind != MappingKind::JT || mapping.source_qualified || mapping.target_qualified ||
	    !mapping.index_keys.empty() || mapping.value_column.empty()) {
		Refuse(name, "its head writes '" + head.name + "' stored as '" + resolved.rel->mapping_text +
		                 "'; only a bridge table with one value column is evaluated for a value head");
	}
	RequireConcepts(name, head, resolved);
	DatalogWrite write;
	write.table = mapping.table;
	write.columns = {mapping.source_key, mapping.target_key, mapping.value_column};
	write.query.children = {Alias(mapping.source_key, KeyColumn(*resolved.source_concept, resolved.source_alias)),
	                        Alias(mapping.target_key, KeyColumn(*resolved.target_concept, resolved.target_alias)),
	                        Alias(mapping.value_column, head.children[1])};
	return write;
}

} // namespace

std::vector<DatalogWrite> PrepareRule(const std::string &name, const Node &rule, const CatalogSnapshot &catalog) {
	if (rule.type != NodeType::DATALOG_RULE) {
		Refuse(name, std::string("must be a DATALOG_RULE node, got ") + NodeTypeName(rule.type));
	}
	const Node *body = nullptr;
	const Node *semiring = nullptr;
	std::vector<const Node *> heads;
	for (auto &child : rule.children) {
		if (child.type == NodeType::QUERY) {
			if (body) {
				heads.push_back(body);
			}
			body = &child;
		} else if (child.type == NodeType::SEMIRING) {
			semiring = &child;
		} else {
			heads.push_back(&child);
		}
	}
	if (!body) {
		Refuse(name, "it has no body QUERY node");
	}
	if (heads.empty()) {
		Refuse(name, "it has no head");
	}
	std::string semiring_name;
	std::string semiring_add;
	if (semiring) {
		semiring_name = semiring->name;
		auto add = Upper(semiring->value);
		if (add == "MIN" || add == "MAX" || add == "SUM") {
			std::transform(add.begin(), add.end(), add.begin(), [](unsigned char c) { return std::tolower(c); });
			semiring_add = add;
		} else if (add != "OR") {
			Refuse(name, "the semiring '" + semiring_name + "' adds by '" + semiring->value +
			                 "'; only MIN, MAX, SUM and OR are evaluated");
		}
	}
	std::map<std::string, std::string> variables;
	CollectVariables(*body, variables);
	std::vector<DatalogWrite> writes;
	for (auto *head : heads) {
		DatalogWrite write;
		switch (head->type) {
		case NodeType::ENTITY_CREATION:
			write = EntityWrite(name, *head, catalog);
			break;
		case NodeType::RELATIONSHIP_CALL:
			write = RelationshipWrite(name, *head, variables, catalog);
			break;
		case NodeType::BINARY_OP:
			write = ValueWrite(name, *head, variables, catalog);
			break;
		case NodeType::VALUED_RELATIONSHIP_CALL:
			write = ValuedRelationshipWrite(name, *head, variables, catalog);
			break;
		default:
			Refuse(name, std::string("a head of kind ") + NodeTypeName(head->type) + " is not evaluated yet");
		}
		write.rule = name;
		write.semiring = semiring_name;
		if (!semiring_add.empty()) {
			bool valued = head->type == NodeType::VALUED_RELATIONSHIP_CALL;
			if (!write.update && !valued) {
				Refuse(name, "the semiring '" + semiring_name +
				                 "' folds values, so its head must set a property or a relationship's value");
			}
			write.pair_value = valued;
			write.semiring_add = semiring_add;
		}
		write.query = WithProjections(*body, std::move(write.query.children));
		VisitReads(*body, variables, catalog, false, [&](const std::string &table, bool negated) {
			if (table.empty()) {
				return;
			}
			write.reads.insert(table);
			if (negated) {
				write.negated.insert(table);
			}
		});
		write.relation = write.update ? write.table + "." + write.columns[1] : write.table;
		VisitRelations(*body, variables, catalog, false, [&](const std::string &relation, bool negated) {
			write.read_relations.insert(relation);
			if (negated) {
				write.negated_relations.insert(relation);
			}
		});
		// The head's values are read too (`b.val = min(a.val + e.w)` reads val);
		// a head's aggregate is the fold it writes by, not a negation.
		for (auto &child : write.query.children) {
			if (child.type == NodeType::PROJECTIONS) {
				VisitRelations(child, variables, catalog, false,
				               [&](const std::string &relation, bool) { write.read_relations.insert(relation); });
			}
		}
		writes.push_back(std::move(write));
	}
	return writes;
}

size_t CountReads(const DatalogWrite &write, const std::string &table, const CatalogSnapshot &catalog) {
	std::map<std::string, std::string> variables;
	CollectVariables(write.query, variables);
	size_t count = 0;
	VisitReads(write.query, variables, catalog, false, [&](const std::string &read, bool) {
		count += read == table ? 1 : 0;
	});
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

} // namespace drev
