#include "solve/problem_grounding.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <set>

#include "common/utf8.hpp"
#include "compiler/function_vocabulary.hpp"
#include "solve/text_index.hpp"

namespace drev::solve {

namespace {

// ---------------------------------------------------------------------------
// Reading the PROBLEM node
// ---------------------------------------------------------------------------

const Node &Child(const Node &node, size_t index, const char *what) {
	if (index >= node.children.size()) {
		throw ProblemError(std::string("the problem text lacks ") + what);
	}
	return node.children[index];
}

std::vector<Node> FiltersOf(const Node &node) {
	return node.children;
}

VariableSpec ReadVariable(const Node &entry) {
	if (entry.type != NodeType::FUNCTION_CALL || entry.children.size() < 4) {
		throw ProblemError("a decision variable entry is [6,<name>,<type>,<lower><upper><concept><property>...]");
	}
	VariableSpec variable;
	variable.name = entry.name;
	variable.type = entry.value;
	if (variable.type != "cont" && variable.type != "int" && variable.type != "bin") {
		throw ProblemError("decision variable " + variable.name + " has type '" + variable.type +
		                   "'; the types are cont, int and bin");
	}
	variable.lower = entry.children[0];
	variable.upper = entry.children[1];
	const Node &concept_node = entry.children[2];
	const Node &property = entry.children[3];
	if (concept_node.type != NodeType::VARIABLE || property.type != NodeType::COLUMN_REF) {
		throw ProblemError("decision variable " + variable.name + " does not name its concept and property");
	}
	variable.concept_name = concept_node.name;
	variable.property = property.name;
	for (size_t i = 4; i < entry.children.size(); ++i) {
		if (entry.children[i].type == NodeType::FILTERS) {
			variable.where = FiltersOf(entry.children[i]);
		}
	}
	return variable;
}

ConstraintSpec ReadConstraint(const Node &entry) {
	if (entry.type != NodeType::FUNCTION_CALL || entry.children.empty()) {
		throw ProblemError("a constraint entry is [6,<name>,,<formula>...]");
	}
	ConstraintSpec constraint;
	constraint.name = entry.name;
	constraint.formula = entry.children[0];
	for (size_t i = 1; i < entry.children.size(); ++i) {
		const Node &child = entry.children[i];
		if (child.type == NodeType::FILTERS) {
			constraint.filters = FiltersOf(child);
		} else if (child.type == NodeType::GROUP_KEYS) {
			for (auto &key : child.children) {
				constraint.keys.push_back(key.value);
			}
		}
	}
	return constraint;
}

// ---------------------------------------------------------------------------
// Node helpers
// ---------------------------------------------------------------------------

Node MakeNode(NodeType type, std::string name = {}, std::string value = {}, std::vector<Node> children = {}) {
	Node node;
	node.type = type;
	node.name = std::move(name);
	node.value = std::move(value);
	node.children = std::move(children);
	return node;
}

std::optional<double> NumberOf(const Node &node) {
	if (node.type != NodeType::CONSTANT || !node.children.empty() || !node.name.empty()) {
		return std::nullopt;
	}
	const std::string &text = node.value;
	if (text.empty()) {
		return std::nullopt;
	}
	double value = 0.0;
	auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
	if (error != std::errc() || end != text.data() + text.size()) {
		return std::nullopt;
	}
	return value;
}

bool IsNull(const Node &node) {
	return node.type == NodeType::CONSTANT && node.children.empty() &&
	       (node.value == "NULL" || node.value == "null" || node.value == "None");
}

bool IsComparison(const std::string &op) {
	return op == "<=" || op == ">=" || op == "=" || op == "==" || op == "<" || op == ">" || op == "!=";
}

std::string Describe(const Node &node) {
	std::string text = WriteAst(node);
	return Utf8Excerpt(text, 157);
}

// ---------------------------------------------------------------------------
// Linear expansion
// ---------------------------------------------------------------------------

// A data coefficient (a product of factors over a product of divisors, times a
// number) times at most one decision variable, optionally inside one sum over
// decision variables.
struct Monomial {
	double scale = 1.0;
	std::vector<const Node *> factors;
	std::vector<const Node *> divisors;
	const Node *read = nullptr; // the decision variable's COLUMN_REF
	int variable = -1;
	const Node *sum = nullptr; // the enclosing sum over decision variables
};

struct Linear {
	std::vector<Monomial> monomials;
	// Concept variables read outside sums over decision variables.
	std::vector<std::string> outer;
	// The groups of those sums: concept variables, then other expressions.
	std::vector<std::string> group_aliases;
	std::vector<const Node *> group_expressions;
};

void AddUnique(std::vector<std::string> &list, const std::string &alias) {
	if (std::find(list.begin(), list.end(), alias) == list.end()) {
		list.push_back(alias);
	}
}

class Grounder {
public:
	Grounder(const ProblemSpec &problem, const CatalogSnapshot &catalog, const RunGroundQuery &run,
	         const IdentifyGroundQuery *identify = nullptr, GroundMemo *last = nullptr, GroundMemo *next = nullptr,
	         bool dry = false, const IntegerKeys *integer_keys = nullptr)
	    : problem_(problem), catalog_(catalog), run_(run), identify_(identify), last_(last), next_(next), dry_(dry),
	      integer_keys_(integer_keys) {
		for (auto &reference : problem.references) {
			if (reference.type != NodeType::VARIABLE) {
				throw ProblemError("the problem's reference list holds a " +
				                   std::string(NodeTypeName(reference.type)) + " node");
			}
			if (!references_.count(reference.name)) {
				reference_order_.push_back(reference.name);
			}
			references_[reference.name] = &reference;
		}
		for (size_t v = 0; v < problem.variables.size(); ++v) {
			auto &variable = problem.variables[v];
			decided_[{variable.concept_name, variable.property}] = static_cast<int>(v);
		}
	}

	GroundProblem Run() {
		GroundVariables();
		for (size_t c = 0; c < problem_.constraints.size(); ++c) {
			GroundConstraint(static_cast<int32_t>(c));
		}
		if (problem_.objective) {
			GroundObjective(*problem_.objective);
		}
		return std::move(out_);
	}

private:
	const ProblemSpec &problem_;
	const CatalogSnapshot &catalog_;
	const RunGroundQuery &run_;
	const IdentifyGroundQuery *identify_;
	GroundMemo *last_, *next_;
	// A dry grounding only says which queries it would run (PlanGround): what
	// the memo answers is left where it is, and no rows are read or added up.
	bool dry_ = false;
	const IntegerKeys *integer_keys_;
	// Whether every variable's query was answered from the memo: then every
	// column stands where it stood last time, and term queries may be too.
	bool columns_as_last_ = true;
	std::map<std::string, size_t> occurrences_;
	std::map<std::string, std::string> memo_keys_; // the latest occurrence's key, by SQL
	std::map<std::string, const Node *> references_;
	std::vector<std::string> reference_order_;
	std::map<std::pair<std::string, std::string>, int> decided_;
	// Per decision variable: its keys' index (by text, or by integer for an
	// integral key list), and whether it is built yet.
	std::vector<TextIndex> columns_of_;
	std::vector<IntegerIndex> integer_columns_of_;
	std::vector<bool> indexed_;
	GroundProblem out_;

	// -- decision variable reads ------------------------------------------------

	std::string ConceptOf(const std::string &alias) const {
		auto found = references_.find(alias);
		return found == references_.end() ? std::string() : found->second->value;
	}

	int DecisionRead(const Node &node, const Node **read) const {
		const Node *column = &node;
		std::string renamed;
		if (node.type == NodeType::ALIAS && node.children.size() == 1 &&
		    node.children[0].type == NodeType::COLUMN_REF) {
			renamed = node.name;
			column = &node.children[0];
		}
		if (column->type != NodeType::COLUMN_REF) {
			return -1;
		}
		std::string concept_name = ConceptOf(column->value);
		// The decided property is named by the reference's own name, or by the
		// name a renaming reference gives it.
		for (const std::string &property : std::array<std::string, 2> {column->name, renamed}) {
			if (property.empty()) {
				continue;
			}
			auto found = decided_.find({concept_name, property});
			if (found != decided_.end()) {
				if (read) {
					*read = column;
				}
				return found->second;
			}
		}
		return -1;
	}

	bool ContainsDecision(const Node &node) const {
		if (DecisionRead(node, nullptr) >= 0) {
			return true;
		}
		for (auto &child : node.children) {
			if (ContainsDecision(child)) {
				return true;
			}
		}
		return false;
	}

	// all_different groups like an aggregate: its argument's concept
	// variables range inside it.
	static bool IsAggregateCall(const Node &node) {
		return node.type == NodeType::FUNCTION_CALL && (IsAggregate(node.name) || node.name == "all_different");
	}

	Linear Expand(const Node &node) const {
		Linear linear;
		ExpandInto(node, 1.0, nullptr, linear);
		CollectOuter(node, linear);
		return linear;
	}

	void ExpandInto(const Node &node, double sign, const Node *sum, Linear &out) const {
		const Node *read = nullptr;
		int variable = DecisionRead(node, &read);
		if (variable >= 0) {
			Monomial monomial;
			monomial.scale = sign;
			monomial.read = read;
			monomial.variable = variable;
			monomial.sum = sum;
			out.monomials.push_back(std::move(monomial));
			return;
		}
		if (!ContainsDecision(node)) {
			Monomial monomial;
			monomial.sum = sum;
			if (auto number = NumberOf(node)) {
				monomial.scale = sign * *number;
			} else {
				monomial.scale = sign;
				monomial.factors.push_back(&node);
			}
			out.monomials.push_back(std::move(monomial));
			return;
		}
		if (node.type == NodeType::ALIAS && node.children.size() == 1) {
			ExpandInto(node.children[0], sign, sum, out);
			return;
		}
		if (node.type == NodeType::BINARY_OP && node.children.size() == 2) {
			const std::string &op = node.name;
			if (op == "+" || op == "-") {
				ExpandInto(node.children[0], sign, sum, out);
				ExpandInto(node.children[1], op == "+" ? sign : -sign, sum, out);
				return;
			}
			if (op == "*" || op == "/") {
				const Node &left = node.children[0], &right = node.children[1];
				bool left_decides = ContainsDecision(left), right_decides = ContainsDecision(right);
				if ((left_decides && right_decides) || (op == "/" && right_decides)) {
					throw ProblemError("not linear in the decision variables: " + Describe(node) +
					                   " multiplies or divides decision variables by each other");
				}
				const Node &linear_side = left_decides ? left : right;
				const Node &data_side = left_decides ? right : left;
				size_t first = out.monomials.size();
				ExpandInto(linear_side, sign, sum, out);
				auto number = NumberOf(data_side);
				for (size_t m = first; m < out.monomials.size(); ++m) {
					Monomial &monomial = out.monomials[m];
					if (number) {
						if (op == "/") {
							if (*number == 0.0) {
								throw ProblemError("division by zero in " + Describe(node));
							}
							monomial.scale /= *number;
						} else {
							monomial.scale *= *number;
						}
					} else if (op == "/") {
						monomial.divisors.push_back(&data_side);
					} else {
						monomial.factors.push_back(&data_side);
					}
				}
				return;
			}
		}
		if (node.type == NodeType::FUNCTION_CALL && node.name == "sum" && !node.children.empty()) {
			if (sum) {
				throw ProblemError("a sum over decision variables inside another one is not supported: " +
				                   Describe(node));
			}
			ExpandInto(node.children[0], sign, &node, out);
			return;
		}
		if (node.type == NodeType::FUNCTION_CALL && IsAggregate(node.name)) {
			throw ProblemError("the aggregate '" + node.name +
			                   "' over decision variables is not linear; only sum is: " + Describe(node));
		}
		throw ProblemError("not linear in the decision variables: " + Describe(node));
	}

	// Concept variables read outside every aggregate, and the groups of sums
	// over decision variables.
	void CollectOuter(const Node &node, Linear &linear) const {
		if (IsAggregateCall(node)) {
			bool decides = ContainsDecision(node);
			for (size_t i = 1; i < node.children.size(); ++i) {
				const Node &child = node.children[i];
				if (child.type != NodeType::GROUP_KEYS) {
					continue;
				}
				for (auto &key : child.children) {
					if (key.type == NodeType::VARIABLE && references_.count(key.name)) {
						AddUnique(linear.group_aliases, key.name);
					} else if (decides) {
						linear.group_expressions.push_back(&key);
					}
				}
			}
			return;
		}
		if (node.type == NodeType::VARIABLE && references_.count(node.name)) {
			AddUnique(linear.outer, node.name);
		} else if (node.type == NodeType::COLUMN_REF && references_.count(node.value)) {
			AddUnique(linear.outer, node.value);
		}
		for (auto &child : node.children) {
			CollectOuter(child, linear);
		}
	}

	// -- aliases and queries ------------------------------------------------------

	void AliasesOf(const Node &node, std::vector<std::string> &out) const {
		if (node.type == NodeType::VARIABLE && references_.count(node.name)) {
			AddUnique(out, node.name);
		} else if (node.type == NodeType::COLUMN_REF && references_.count(node.value)) {
			AddUnique(out, node.value);
		} else if (node.type == NodeType::RELATIONSHIP_CALL || node.type == NodeType::VALUED_RELATIONSHIP_CALL) {
			// `item.box(box)`: the source is the call's value, each target a
			// [5,,<alias>] child. A scope filter may be the only place a
			// concept variable is read: its query must range over it too.
			if (references_.count(node.value)) {
				AddUnique(out, node.value);
			}
			for (auto &child : node.children) {
				if (child.type == NodeType::CONSTANT && child.name.empty() && child.children.empty() &&
				    references_.count(child.value)) {
					AddUnique(out, child.value);
				}
			}
		}
		for (auto &child : node.children) {
			AliasesOf(child, out);
		}
	}

	std::vector<std::string> KeyColumns(const std::string &alias) const {
		std::string concept_name = ConceptOf(alias);
		auto found = catalog_.concepts.find(concept_name);
		if (found == catalog_.concepts.end()) {
			throw ProblemError("the concept '" + concept_name + "' (alias '" + alias +
			                   "') is not registered in the engine's catalog");
		}
		if (found->second.key_columns.empty()) {
			return {"id"};
		}
		return found->second.key_columns;
	}

	void AddKeyProjections(const std::string &alias, std::vector<Node> &projections) const {
		std::vector<std::string> columns = KeyColumns(alias);
		bool integer = false;
		if (integer_keys_ && columns.size() == 1) {
			auto found = catalog_.concepts.find(ConceptOf(alias));
			integer = found != catalog_.concepts.end() && integer_keys_->count({found->second.table, columns[0]});
		}
		for (auto &column : columns) {
			Node read = MakeNode(NodeType::COLUMN_REF, column, alias);
			projections.push_back(integer ? std::move(read) : AsText(std::move(read)));
		}
	}

	// -- reading a row's key columns -------------------------------------------------

	static bool IsNullAt(const GroundRow &row, size_t at) {
		return !row.chunk->columns[at].Valid(row.at);
	}

	// The column's integer when it was read as one and is not NULL.
	static const int64_t *IntegerAt(const GroundRow &row, size_t at) {
		const GroundColumn &column = row.chunk->columns[at];
		return column.integers && column.Valid(row.at) ? &column.integers[row.at] : nullptr;
	}

	// The column's text (an integer written into `scratch`); not NULL.
	static std::string_view TextAt(const GroundRow &row, size_t at, std::string &scratch) {
		const GroundColumn &column = row.chunk->columns[at];
		if (column.texts) {
			return column.texts[row.at];
		}
		return KeyList::IntegerText(column.integers[row.at], scratch);
	}

	// The column's text, or none for NULL.
	static std::optional<std::string_view> OptionalTextAt(const GroundRow &row, size_t at, std::string &scratch) {
		if (IsNullAt(row, at)) {
			return std::nullopt;
		}
		return TextAt(row, at, scratch);
	}

	// A query's rows handed to `body` one by one, in a loop the compiler sees
	// whole: a chunk's rows cost no call through a std::function each.
	template <class Body>
	static std::function<void(const GroundChunk &)> EachRow(Body body) {
		return [body](const GroundChunk &chunk) mutable {
			for (size_t at = chunk.begin; at < chunk.end; ++at) {
				if (!chunk.present || chunk.present[at]) {
					body(GroundRow {&chunk, at});
				}
			}
		};
	}

	static Node AsText(Node node) {
		return MakeNode(NodeType::FUNCTION_CALL, "uuid_to_string", "", {std::move(node)});
	}

	// A QUERY over the given projections and filters; its CONCEPTS list every
	// concept variable they read, with those their navigation steps read.
	std::vector<std::string> UsedAliases(const std::vector<Node> &projections, const std::vector<Node> &filters) const {
		std::vector<std::string> used;
		for (auto &projection : projections) {
			AliasesOf(projection, used);
		}
		for (auto &filter : filters) {
			AliasesOf(filter, used);
		}
		for (size_t i = 0; i < used.size(); ++i) {
			AliasesOf(*references_.at(used[i]), used);
		}
		return used;
	}

	Node MakeQuery(std::vector<Node> projections, const std::vector<Node> &filters, bool distinct = false) const {
		std::vector<std::string> used = UsedAliases(projections, filters);
		std::vector<Node> concepts;
		for (auto &alias : reference_order_) {
			if (std::find(used.begin(), used.end(), alias) != used.end()) {
				concepts.push_back(*references_.at(alias));
			}
		}
		std::vector<Node> children;
		if (distinct) {
			std::vector<Node> one;
			one.push_back(MakeNode(NodeType::FUNCTION_CALL, "distinct", "", std::move(projections)));
			projections = std::move(one);
		}
		children.push_back(MakeNode(NodeType::PROJECTIONS, "", "", std::move(projections)));
		if (!filters.empty()) {
			children.push_back(MakeNode(NodeType::FILTERS, "", "", filters));
		}
		children.push_back(MakeNode(NodeType::CONCEPTS, "", "", std::move(concepts)));
		return MakeNode(NodeType::QUERY, "", "", std::move(children));
	}

	// -- the memo of the last grounding ------------------------------------------

	// The query's identity, its memo key the SQL and its occurrence so far.
	std::optional<QueryIdentity> Identify(const Node &query) {
		if (!identify_ || !*identify_) {
			return std::nullopt;
		}
		QueryIdentity identity = (*identify_)(query);
		memo_keys_[identity.sql] = identity.sql + '\x1f' + std::to_string(occurrences_[identity.sql]++);
		return identity;
	}

	const std::string &MemoKey(const QueryIdentity &identity) const {
		return memo_keys_.at(identity.sql);
	}

	GroundMemo::Entry &NextEntry(const QueryIdentity &identity) {
		GroundMemo::Entry &entry = next_->entries[MemoKey(identity)];
		entry.sql = identity.sql;
		return entry;
	}

	// The last grounding's entry for the query, when what it read is the same.
	GroundMemo::Entry *Remembered(const std::optional<QueryIdentity> &identity) const {
		if (!identity || !identity->fingerprint || !last_) {
			return nullptr;
		}
		auto found = last_->entries.find(MemoKey(*identity));
		if (found == last_->entries.end() || found->second.fingerprint.empty() ||
		    found->second.fingerprint != *identity->fingerprint) {
			return nullptr;
		}
		return &found->second;
	}

	template <class Instances>
	static void Replay(const GroundMemo::Terms &terms, Instances &instances) {
		std::vector<size_t> at(terms.instance_keys.size());
		for (size_t i = 0; i < at.size(); ++i) {
			at[i] = instances.At(terms.instance_keys[i]);
		}
		Apply(terms, at, instances);
	}

	// Adds a query's recorded rows to the instances' forms, `at` the place of
	// each of its instances among them, in the rows' order. Each form is given
	// room for its terms first: a million terms over a thousand instances,
	// each grown row by row, cost more in fresh memory than in adding.
	template <class Instances>
	static void Apply(const GroundMemo::Terms &terms, const std::vector<size_t> &at, Instances &instances) {
		std::vector<size_t> count(at.size(), 0);
		for (size_t row = 0; row < terms.instance.size(); ++row) {
			count[terms.instance[row]] += terms.column[row] >= 0;
		}
		for (size_t i = 0; i < at.size(); ++i) {
			auto &form = instances.forms[at[i]];
			form.terms.reserve(form.terms.size() + count[i]);
		}
		for (size_t row = 0; row < terms.instance.size(); ++row) {
			auto &form = instances.forms[at[terms.instance[row]]];
			int32_t column = terms.column[row];
			if (column == GroundMemo::kConstant) {
				form.constant += terms.value[row];
			} else if (column != GroundMemo::kAtOnly) {
				form.terms.emplace_back(column, terms.value[row]);
			}
		}
	}

	// -- decision variables -------------------------------------------------------

	std::string BaseAlias(const VariableSpec &variable) const {
		std::vector<std::string> mentioned;
		for (auto *node : {&variable.lower, &variable.upper}) {
			AliasesOf(*node, mentioned);
		}
		for (auto &filter : variable.where) {
			AliasesOf(filter, mentioned);
		}
		for (auto &alias : mentioned) {
			if (ConceptOf(alias) == variable.concept_name) {
				return alias;
			}
		}
		for (auto &alias : reference_order_) {
			const Node &reference = *references_.at(alias);
			if (reference.value == variable.concept_name && reference.children.empty()) {
				return alias;
			}
		}
		for (auto &alias : reference_order_) {
			if (references_.at(alias)->value == variable.concept_name) {
				return alias;
			}
		}
		throw ProblemError("decision variable " + variable.name + ": its concept '" + variable.concept_name +
		                   "' is not among the problem's references");
	}

	static std::optional<double> BoundValue(const Node &node, const VariableSpec &variable, const char *which) {
		if (IsNull(node)) {
			return std::nullopt;
		}
		if (auto number = NumberOf(node)) {
			return number;
		}
		if (node.type == NodeType::CONSTANT && node.children.empty()) {
			throw ProblemError("decision variable " + variable.name + ": its " + which + " bound '" + node.value +
			                   "' is not a number");
		}
		return std::nullopt;
	}

	void GroundVariables() {
		columns_of_.resize(problem_.variables.size());
		integer_columns_of_.resize(problem_.variables.size());
		indexed_.assign(problem_.variables.size(), false);
		out_.variable_keys.assign(problem_.variables.size(), std::make_shared<const KeyList>());
		out_.first_column.resize(problem_.variables.size());
		for (size_t v = 0; v < problem_.variables.size(); ++v) {
			const VariableSpec &variable = problem_.variables[v];
			std::string alias = BaseAlias(variable);
			std::vector<Node> projections;
			AddKeyProjections(alias, projections);
			size_t key_parts = projections.size();
			bool lower_is_data = !IsNull(variable.lower) && !NumberOf(variable.lower);
			bool upper_is_data = !IsNull(variable.upper) && !NumberOf(variable.upper);
			auto fixed_lower = BoundValue(variable.lower, variable, "lower");
			auto fixed_upper = BoundValue(variable.upper, variable, "upper");
			for (auto *bound : {&variable.lower, &variable.upper}) {
				if (ContainsDecision(*bound)) {
					throw ProblemError("decision variable " + variable.name +
					                   ": a bound may not read decision variables");
				}
			}
			if (lower_is_data) {
				projections.push_back(AsText(variable.lower));
			}
			if (upper_is_data) {
				projections.push_back(AsText(variable.upper));
			}
			ColumnKind kind = variable.type == "bin"   ? ColumnKind::Binary
			                  : variable.type == "int" ? ColumnKind::Integer
			                                           : ColumnKind::Continuous;
			int32_t first = static_cast<int32_t>(out_.model.ColumnCount());
			out_.first_column[v] = first;
			SharedKeys shared;
			std::vector<std::string> keys;
			std::vector<uint64_t> hashes;
			// A key of one integer column is kept as integers until a row
			// brings it as text (then every key is text).
			std::vector<int64_t> integers;
			bool integral = key_parts == 1;
			// Bounds read from the data are kept per row; constant ones are not
			// written out a million times.
			bool bounds_per_row = lower_is_data || upper_is_data;
			double constant_lower = fixed_lower ? *fixed_lower : -kInfinity;
			double constant_upper = fixed_upper ? *fixed_upper : kInfinity;
			std::vector<double> lowers, uppers;
			std::vector<std::string_view> parts(key_parts);
			std::vector<std::string> scratch(key_parts);
			std::string key, bound_text;
			Node query = MakeQuery(std::move(projections), variable.where);
			std::optional<QueryIdentity> identity = Identify(query);
			GroundMemo::Entry *found = Remembered(identity);
			std::optional<bool> repeats;
			if (dry_) {
				if (!found) {
					columns_as_last_ = false;
					run_(query, key_parts + lower_is_data + upper_is_data, false, [](const GroundChunk &) {});
				}
				continue;
			}
			if (found) {
				// The last memo goes when this grounding ends: its arrays move on
				// to the next one, and its keys are shared with the model.
				shared = found->columns.keys;
				lowers = std::move(found->columns.lowers);
				uppers = std::move(found->columns.uppers);
				repeats = found->columns.repeats;
			} else {
				columns_as_last_ = false;
				run_(query, key_parts + lower_is_data + upper_is_data,
			     false, EachRow([&](const GroundRow &row) {
				     size_t query_rows = row.chunk->rows;
				     if (lowers.capacity() == 0 && integers.capacity() == 0 && keys.capacity() == 0 && query_rows > 0) {
					     if (bounds_per_row) {
						     lowers.reserve(query_rows);
						     uppers.reserve(query_rows);
					     }
					     if (integral) {
						     integers.reserve(query_rows);
					     } else {
						     keys.reserve(query_rows);
						     hashes.reserve(query_rows);
					     }
				     }
				     for (size_t i = 0; i < key_parts; ++i) {
					     if (IsNullAt(row, i)) {
						     return; // a row without a key names no instance
					     }
				     }
				     const int64_t *integer = integral ? IntegerAt(row, 0) : nullptr;
				     if (!integer) {
					     if (integral) {
						     integral = false;
						     for (int64_t earlier : integers) {
							     keys.emplace_back(KeyList::IntegerText(earlier, key));
							     hashes.push_back(TextIndex::HashOf(keys.back()));
						     }
						     integers = {};
					     }
					     for (size_t i = 0; i < key_parts; ++i) {
						     parts[i] = TextAt(row, i, scratch[i]);
					     }
					     KeyText(parts, key);
				     }
				     double lower = fixed_lower ? *fixed_lower : -kInfinity;
				     double upper = fixed_upper ? *fixed_upper : kInfinity;
				     size_t at = key_parts;
				     if (lower_is_data) {
					     lower = ParseBound(OptionalTextAt(row, at++, bound_text), -kInfinity, variable, "lower");
				     }
				     if (upper_is_data) {
					     upper = ParseBound(OptionalTextAt(row, at++, bound_text), kInfinity, variable, "upper");
				     }
				     if (integer) {
					     integers.push_back(*integer);
				     } else {
					     keys.push_back(key);
					     hashes.push_back(TextIndex::HashOf(key));
				     }
				     if (bounds_per_row) {
					     lowers.push_back(lower);
					     uppers.push_back(upper);
				     }
			     }));
			}
			// Rows name each instance once unless the query joins other rows to
			// them: a key met again keeps its first row. Told apart by the keys'
			// hashes sorted, so the index of keys (a lookup per row, scattered over
			// memory) is built only when a key repeats or a term is not found in
			// the variable's own order (see FindColumn).
			if (!repeats) {
				repeats = integral ? RepeatsAnInteger(integers) : RepeatsAHash(hashes);
			}
			if (!shared) {
				shared = std::make_shared<const KeyList>(integral ? KeyList::Integers(std::move(integers))
				                                                  : KeyList(std::move(keys)));
			}
			std::vector<size_t> kept;
			// The model's keys: the rows' own, unless a key repeats (then the
			// memo keeps every row's and the model each key once).
			SharedKeys model_keys = shared;
			if (*repeats && shared->integral()) {
				IntegerIndex &index = integer_columns_of_[v];
				std::vector<int64_t> unique;
				for (size_t i = 0; i < shared->size(); ++i) {
					auto next = static_cast<int32_t>(first + unique.size());
					if (index.Insert(shared->Integer(i), next) == next) {
						unique.push_back(shared->Integer(i));
						kept.push_back(i);
					}
				}
				model_keys = std::make_shared<const KeyList>(KeyList::Integers(std::move(unique)));
				indexed_[v] = true;
			} else if (*repeats) {
				TextIndex &index = columns_of_[v];
				std::vector<std::string> unique;
				std::string text;
				for (size_t i = 0; i < shared->size(); ++i) {
					auto next = static_cast<int32_t>(first + unique.size());
					std::string_view at = shared->Text(i, text);
					if (index.Insert(at, next) == next) {
						unique.emplace_back(at);
						kept.push_back(i);
					}
				}
				model_keys = std::make_shared<const KeyList>(std::move(unique));
				indexed_[v] = true;
			}
			out_.variable_keys[v] = model_keys;
			if (kept.empty() && bounds_per_row) {
				out_.model.AddColumns(lowers, uppers, kind);
			} else if (kept.empty()) {
				out_.model.AddColumns(model_keys->size(), constant_lower, constant_upper, kind);
			} else {
				out_.model.ReserveColumns(kept.size());
				for (size_t i : kept) {
					out_.model.AddColumn(0.0, bounds_per_row ? lowers[i] : constant_lower,
					                     bounds_per_row ? uppers[i] : constant_upper, kind);
				}
			}
			if (kind == ColumnKind::Binary) {
				for (size_t k = 0; k < model_keys->size(); ++k) {
					out_.binary_columns.push_back(first + static_cast<int32_t>(k));
				}
			} else if (kind == ColumnKind::Integer && model_keys->size() > 0) {
				out_.only_binary_integers = false;
			}
			if (identity && next_) {
				NextEntry(*identity).columns = {std::move(shared), std::move(lowers), std::move(uppers), *repeats};
			}
		}
	}

	// Whether two of `hashes` are equal: an open-addressing set of them, a
	// pass over a million keys that sorting them would take several times.
	static bool RepeatsAHash(const std::vector<uint64_t> &hashes) {
		size_t slots = 16;
		while (slots < 2 * hashes.size()) {
			slots *= 2;
		}
		// Zero marks an empty slot; a hash of zero is told apart on its own.
		std::vector<uint64_t> table(slots, 0);
		bool zero = false;
		size_t mask = slots - 1;
		for (uint64_t hash : hashes) {
			if (hash == 0) {
				if (zero) {
					return true;
				}
				zero = true;
				continue;
			}
			for (size_t at = (hash ^ (hash >> 29)) & mask;; at = (at + 1) & mask) {
				if (table[at] == 0) {
					table[at] = hash;
					break;
				}
				if (table[at] == hash) {
					return true;
				}
			}
		}
		return false;
	}

	// Whether two of `integers` are equal. Ids are usually dense: then a bit
	// per value from the least to the greatest (a few bits per key, in cache)
	// tells, where a set of a million keys would be many times the memory.
	static bool RepeatsAnInteger(const std::vector<int64_t> &integers) {
		if (integers.empty()) {
			return false;
		}
		auto [least, greatest] = std::minmax_element(integers.begin(), integers.end());
		uint64_t span = static_cast<uint64_t>(*greatest) - static_cast<uint64_t>(*least);
		if (span / 16 < integers.size()) {
			std::vector<uint64_t> seen(span / 64 + 1, 0);
			for (int64_t value : integers) {
				uint64_t bit = static_cast<uint64_t>(value) - static_cast<uint64_t>(*least);
				uint64_t &word = seen[bit / 64];
				uint64_t mask = uint64_t {1} << (bit % 64);
				if (word & mask) {
					return true;
				}
				word |= mask;
			}
			return false;
		}
		IntegerIndex seen;
		seen.Reserve(integers.size());
		for (size_t i = 0; i < integers.size(); ++i) {
			if (seen.Insert(integers[i], static_cast<int32_t>(i)) != static_cast<int32_t>(i)) {
				return true;
			}
		}
		return false;
	}

	void IndexColumns(int variable) {
		if (indexed_[variable]) {
			return;
		}
		const KeyList &keys = *out_.variable_keys[variable];
		int32_t first = out_.first_column[variable];
		if (keys.integral()) {
			IntegerIndex &index = integer_columns_of_[variable];
			index.Reserve(keys.size());
			for (size_t i = 0; i < keys.size(); ++i) {
				index.Insert(keys.Integer(i), first + static_cast<int32_t>(i));
			}
		} else {
			TextIndex &index = columns_of_[variable];
			std::string scratch;
			for (size_t i = 0; i < keys.size(); ++i) {
				index.Insert(keys.Text(i, scratch), first + static_cast<int32_t>(i));
			}
		}
		indexed_[variable] = true;
	}

	// The column of the variable's instance `key`, if it has one.
	std::optional<int32_t> FindColumn(int variable, std::string_view key) {
		IndexColumns(variable);
		if (out_.variable_keys[variable]->integral()) {
			// An integral list holds each key as DuckDB writes the integer: a
			// text of another form (a sign, leading zeros) names none of them.
			int64_t value = 0;
			auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
			std::string scratch;
			if (error != std::errc() || end != key.data() + key.size() ||
			    KeyList::IntegerText(value, scratch) != key) {
				return std::nullopt;
			}
			return integer_columns_of_[variable].Find(value);
		}
		return columns_of_[variable].Find(key);
	}

	std::optional<int32_t> FindColumn(int variable, int64_t key) {
		IndexColumns(variable);
		if (out_.variable_keys[variable]->integral()) {
			return integer_columns_of_[variable].Find(key);
		}
		std::string scratch;
		return columns_of_[variable].Find(KeyList::IntegerText(key, scratch));
	}

	static double ParseBound(const std::optional<std::string_view> &text, double absent,
	                         const VariableSpec &variable, const char *which) {
		if (!text) {
			return absent;
		}
		std::string copy(*text);
		char *end = nullptr;
		double value = std::strtod(copy.c_str(), &end);
		if (end == copy.c_str() || *end != '\0') {
			throw ProblemError("decision variable " + variable.name + ": its " + which + " bound reads '" + copy +
			                   "', not a number");
		}
		return value;
	}

	// -- linear forms per instance ----------------------------------------------------

	struct Form {
		std::vector<std::pair<int32_t, double>> terms;
		double constant = 0.0;
	};

	struct Instances {
		std::vector<std::string> keys;
		TextIndex index;
		std::vector<Form> forms;

		// Rows of one instance tend to come together (a table scanned in key
		// order): the last instance found is tried first.
		size_t last = SIZE_MAX;

		size_t At(std::string_view key) {
			if (last < keys.size() && keys[last] == key) {
				return last;
			}
			int32_t at = index.Insert(key, static_cast<int32_t>(keys.size()));
			if (static_cast<size_t>(at) == keys.size()) {
				keys.emplace_back(key);
				forms.emplace_back();
			}
			last = static_cast<size_t>(at);
			return last;
		}

		// The instance of a key of one integer column. Instances are named by
		// their texts; the integers only find them again without writing one.
		IntegerIndex by_integer;
		size_t last_integer_at = SIZE_MAX;
		int64_t last_integer = 0;
		std::string scratch;

		size_t AtInteger(int64_t key) {
			if (last_integer_at < keys.size() && last_integer == key) {
				return last_integer_at;
			}
			std::optional<int32_t> found = by_integer.Find(key);
			size_t at = found ? static_cast<size_t>(*found) : At(KeyList::IntegerText(key, scratch));
			if (!found) {
				by_integer.Insert(key, static_cast<int32_t>(at));
			}
			last_integer = key;
			last_integer_at = at;
			return at;
		}
	};

	// The instance columns every query of one formula projects.
	struct InstanceShape {
		std::vector<std::string> aliases;
		std::vector<const Node *> expressions;
	};

	// A group expression that is the navigation step of an instance's concept
	// variable (`per(Route.dst)` beside `Route.dst.demand`) groups by that
	// variable already.
	bool NamesInstanceVariable(const Node &expression, const std::vector<std::string> &aliases) const {
		std::string text = WriteAst(expression);
		for (auto &alias : aliases) {
			for (auto &step : references_.at(alias)->children) {
				if ((step.type == NodeType::COLUMN_REF || step.type == NodeType::ALIAS) && WriteAst(step) == text) {
					return true;
				}
			}
		}
		return false;
	}

	// A concept variable reached from another instance variable by a
	// single-valued relationship (`Route.src` from a route) names nothing the
	// other does not: it stays out of the instance's key.
	bool DeterminedBy(const std::string &alias, const std::vector<std::string> &aliases) const {
		for (auto &step : references_.at(alias)->children) {
			if (step.type != NodeType::COLUMN_REF || step.value == alias ||
			    std::find(aliases.begin(), aliases.end(), step.value) == aliases.end()) {
				continue;
			}
			auto relationship = catalog_.relationships.find({ConceptOf(step.value), step.name});
			if (relationship != catalog_.relationships.end() &&
			    relationship->second.mapping.kind == MappingKind::FK) {
				return true;
			}
		}
		return false;
	}

	InstanceShape ShapeOf(const Linear &linear) const {
		InstanceShape shape;
		shape.aliases = linear.outer;
		for (auto &alias : linear.group_aliases) {
			AddUnique(shape.aliases, alias);
		}
		std::vector<std::string> all = shape.aliases;
		std::erase_if(shape.aliases, [&](const std::string &alias) { return DeterminedBy(alias, all); });
		for (auto *expression : linear.group_expressions) {
			if (!NamesInstanceVariable(*expression, shape.aliases)) {
				shape.expressions.push_back(expression);
			}
		}
		return shape;
	}

	size_t AddInstanceProjections(const InstanceShape &shape, std::vector<Node> &projections) const {
		size_t before = projections.size();
		for (auto &alias : shape.aliases) {
			AddKeyProjections(alias, projections);
		}
		for (auto *expression : shape.expressions) {
			projections.push_back(AsText(*expression));
		}
		return projections.size() - before;
	}

	static Node Product(const Monomial &monomial) {
		Node product;
		bool empty = true;
		for (auto *factor : monomial.factors) {
			product = empty ? *factor : MakeNode(NodeType::BINARY_OP, "*", "", {std::move(product), *factor});
			empty = false;
		}
		if (empty) {
			product = MakeNode(NodeType::CONSTANT, "", "1");
		}
		for (auto *divisor : monomial.divisors) {
			product = MakeNode(NodeType::BINARY_OP, "/", "", {std::move(product), *divisor});
		}
		return MakeNode(NodeType::FUNCTION_CALL, "float", "", {std::move(product)});
	}

	// Adds every monomial's terms to the instances, each binding of a monomial's
	// concept variables counted once.
	void GroundForms(const Linear &linear, const InstanceShape &shape, const std::vector<Node> &filters,
	                 Instances &instances) {
		bool no_instance_columns = shape.aliases.empty() && shape.expressions.empty();
		if (no_instance_columns) {
			instances.At("");
		}
		std::vector<std::string> instance_aliases = shape.aliases;
		for (auto &monomial : linear.monomials) {
			bool has_coefficient = !monomial.factors.empty() || !monomial.divisors.empty();
			if (no_instance_columns && monomial.variable < 0 && !has_coefficient) {
				instances.forms[instances.At("")].constant += monomial.scale;
				continue;
			}
			std::vector<Node> projections;
			size_t instance_columns = AddInstanceProjections(shape, projections);
			// The concept variables whose bindings are counted apart.
			std::vector<std::string> binding;
			if (monomial.sum) {
				AliasesOf(*monomial.sum, binding);
			} else {
				for (auto *factor : monomial.factors) {
					AliasesOf(*factor, binding);
				}
				for (auto *divisor : monomial.divisors) {
					AliasesOf(*divisor, binding);
				}
				if (monomial.read) {
					AliasesOf(*monomial.read, binding);
				}
			}
			// The variable's own key columns come last and count for its binding.
			std::string read_alias = monomial.read ? monomial.read->value : std::string();
			std::erase_if(binding, [&](const std::string &alias) {
				return alias == read_alias ||
				       std::find(instance_aliases.begin(), instance_aliases.end(), alias) != instance_aliases.end();
			});
			for (auto &alias : binding) {
				AddKeyProjections(alias, projections);
			}
			size_t binding_end = projections.size();
			size_t variable_parts = 0;
			if (monomial.read) {
				AddKeyProjections(monomial.read->value, projections);
				variable_parts = projections.size() - binding_end;
			}
			size_t text_columns = projections.size();
			if (has_coefficient) {
				projections.push_back(Product(monomial));
			}
			if (projections.empty()) {
				projections.push_back(MakeNode(NodeType::CONSTANT, "", "1"));
				text_columns = 1;
			}
			std::vector<Node> all_filters = filters;
			if (monomial.sum) {
				for (size_t i = 1; i < monomial.sum->children.size(); ++i) {
					const Node &child = monomial.sum->children[i];
					if (child.type == NodeType::FILTERS) {
						all_filters.insert(all_filters.end(), child.children.begin(), child.children.end());
					}
				}
			}
			std::vector<std::string_view> parts;
			std::vector<std::string> scratch(text_columns);
			std::string instance_key, variable_key, guessed;
			bool has_variable = monomial.variable >= 0;
			static const KeyList kNoKeys;
			const KeyList &variable_keys = has_variable ? *out_.variable_keys[monomial.variable] : kNoKeys;
			int32_t first_column = has_variable ? out_.first_column[monomial.variable] : 0;
			size_t next_guess = static_cast<size_t>(first_column);
			// DISTINCT: each binding of the monomial's concept variables once, however
			// many rows the scope's other concept variables join to it.
			// A concept variable the query reads but does not project (one the
			// scope or a navigation step joins) may repeat a binding: then the rows
			// are made distinct, each binding counted once.
			std::vector<std::string> keyed = instance_aliases;
			keyed.insert(keyed.end(), binding.begin(), binding.end());
			if (!read_alias.empty()) {
				keyed.push_back(read_alias);
			}
			bool repeats = false;
			for (auto &alias : UsedAliases(projections, all_filters)) {
				repeats = repeats || std::find(keyed.begin(), keyed.end(), alias) == keyed.end();
			}
			Node query = MakeQuery(std::move(projections), all_filters, repeats);
			std::optional<QueryIdentity> identity = Identify(query);
			GroundMemo::Entry *found = columns_as_last_ ? Remembered(identity) : nullptr;
			if (found) {
				if (dry_) {
					continue;
				}
				Replay(found->terms, instances);
				if (next_) {
					NextEntry(*identity).terms = std::move(found->terms);
				}
				continue;
			}
			GroundMemo::Terms recorded;
			// The memo's number of each instance, by its place among `instances`
			// (told by the grounder's own lookup: no second one a row).
			std::vector<int32_t> local_of;
			std::vector<size_t> at_of_local;
			// A recording grounding adds the rows to the forms once they are all
			// read (see Apply); otherwise each as it comes.
			bool recording = identity && next_;
			if (recording) {
				// A term query has about a row per instance of its variable.
				recorded.instance.reserve(variable_keys.size());
				recorded.column.reserve(variable_keys.size());
				recorded.value.reserve(variable_keys.size());
			}
			auto record = [&](size_t at, int32_t column, double value) {
				if (!recording) {
					return;
				}
				if (at >= local_of.size()) {
					local_of.resize(std::max(at + 1, 2 * local_of.size()), -1);
				}
				if (local_of[at] < 0) {
					local_of[at] = static_cast<int32_t>(recorded.instance_keys.size());
					recorded.instance_keys.push_back(instances.keys[at]);
					at_of_local.push_back(at);
				}
				recorded.instance.push_back(static_cast<uint32_t>(local_of[at]));
				recorded.column.push_back(column);
				recorded.value.push_back(value);
			};
			run_(query, text_columns, has_coefficient,
			     EachRow([&](const GroundRow &row) {
				     std::optional<double> coefficient = has_coefficient ? row.coefficient() : std::nullopt;
				     if (has_coefficient && !coefficient) {
					     return; // an unknown coefficient adds nothing, as NULLs add nothing to a sum
				     }
				     double value = monomial.scale * (has_coefficient ? *coefficient : 1.0);
				     for (size_t i = 0; i < instance_columns; ++i) {
					     if (IsNullAt(row, i)) {
						     return;
					     }
				     }
				     // The instance: found by its integer when it is one integer
				     // column, else by its key text.
				     const int64_t *instance_integer = instance_columns == 1 ? IntegerAt(row, 0) : nullptr;
				     auto instance_at = [&] {
					     if (instance_integer) {
						     return instances.AtInteger(*instance_integer);
					     }
					     if (no_instance_columns) {
						     instance_key.clear();
					     } else {
						     parts.clear();
						     for (size_t i = 0; i < instance_columns; ++i) {
							     parts.push_back(TextAt(row, i, scratch[i]));
						     }
						     KeyText(parts, instance_key);
					     }
					     return instances.At(instance_key);
				     };
				     if (!has_variable) {
					     size_t at = instance_at();
					     if (!recording) {
						     instances.forms[at].constant += value;
					     }
					     record(at, GroundMemo::kConstant, value);
					     return;
				     }
				     for (size_t i = binding_end; i < binding_end + variable_parts; ++i) {
					     if (IsNullAt(row, i)) {
						     return;
					     }
				     }
				     // A term query usually scans the table the variable's own query
				     // scanned, in the same order: the column after the last one found
				     // is tried first, checked by its key.
				     std::optional<int32_t> column;
				     size_t guess = next_guess - static_cast<size_t>(first_column);
				     const int64_t *variable_integer = variable_parts == 1 ? IntegerAt(row, binding_end) : nullptr;
				     if (variable_integer && variable_keys.integral()) {
					     if (guess < variable_keys.size() && variable_keys.Integer(guess) == *variable_integer) {
						     column = static_cast<int32_t>(next_guess);
					     } else {
						     column = FindColumn(monomial.variable, *variable_integer);
					     }
				     } else {
					     parts.clear();
					     for (size_t i = binding_end; i < binding_end + variable_parts; ++i) {
						     parts.push_back(TextAt(row, i, scratch[i]));
					     }
					     KeyText(parts, variable_key);
					     if (guess < variable_keys.size() && variable_keys.Text(guess, guessed) == variable_key) {
						     column = static_cast<int32_t>(next_guess);
					     } else {
						     column = FindColumn(monomial.variable, std::string_view(variable_key));
					     }
				     }
				     if (column) {
					     next_guess = static_cast<size_t>(*column) + 1;
				     }
				     size_t at = instance_at();
				     if (!column) {
					     record(at, GroundMemo::kAtOnly, 0.0);
					     return; // a row that got no variable (outside its where) adds nothing
				     }
				     if (!recording) {
					     instances.forms[at].terms.emplace_back(*column, value);
				     }
				     record(at, *column, value);
			     }));
			if (recording) {
				Apply(recorded, at_of_local, instances);
				NextEntry(*identity).terms = std::move(recorded);
			}
		}
	}

	// -- constraints -------------------------------------------------------------------

	void AddRow(int32_t constraint, int32_t instance, bool main, double lower, double upper,
	            const std::vector<std::pair<int32_t, double>> &terms) {
		out_.model.AddRow(lower, upper, terms);
		out_.row_origins.push_back({constraint, instance, main});
	}

	bool IntegralForm(const Form &form) const {
		auto integral = [](double value) { return std::floor(value) == value; };
		if (!integral(form.constant)) {
			return false;
		}
		for (auto &[column, coefficient] : form.terms) {
			if (out_.model.column_kinds()[column] == ColumnKind::Continuous || !integral(coefficient)) {
				return false;
			}
		}
		return true;
	}

	// The least and greatest values of a form over its columns' bounds.
	std::pair<double, double> Range(const Form &form) const {
		double low = form.constant, high = form.constant;
		for (auto &[column, coefficient] : form.terms) {
			double lower = out_.model.column_lower()[column], upper = out_.model.column_upper()[column];
			if (coefficient >= 0) {
				low += coefficient * lower;
				high += coefficient * upper;
			} else {
				low += coefficient * upper;
				high += coefficient * lower;
			}
		}
		return {low, high};
	}

	// `form op 0` as rows; `guard` adds, for an implication, the terms that
	// switch the row off when the antecedent does not hold.
	void AddComparison(int32_t constraint, int32_t instance, const std::string &op, const Form &form,
	                   const std::string &name) {
		double rhs = -form.constant;
		if (op == "<=" || op == "<") {
			double upper = (op == "<" && IntegralForm(form)) ? rhs - 1.0 : rhs;
			AddRow(constraint, instance, true, -kInfinity, upper, form.terms);
		} else if (op == ">=" || op == ">") {
			double lower = (op == ">" && IntegralForm(form)) ? rhs + 1.0 : rhs;
			AddRow(constraint, instance, true, lower, kInfinity, form.terms);
		} else if (op == "=" || op == "==") {
			AddRow(constraint, instance, true, rhs, rhs, form.terms);
		} else if (op == "!=") {
			if (!IntegralForm(form)) {
				throw ProblemError("constraint " + name +
				                   ": != needs integer variables with integer coefficients on both sides");
			}
			// form <= -1 when the switch is off, form >= 1 when it is on; each
			// row is slack enough to hold whenever it is not the chosen one.
			auto [low, high] = Range(form);
			if (!std::isfinite(low) || !std::isfinite(high)) {
				throw ProblemError("constraint " + name + ": != needs finite bounds on its variables");
			}
			int32_t pick = out_.model.AddColumn(0.0, 0.0, 1.0, ColumnKind::Binary);
			double above_slack = high + 1.0, below_slack = 1.0 - low;
			auto below = form.terms, above = form.terms;
			below.emplace_back(pick, -above_slack);
			AddRow(constraint, instance, true, -kInfinity, -1.0 - form.constant, below);
			above.emplace_back(pick, -below_slack);
			AddRow(constraint, instance, false, 1.0 - below_slack - form.constant, kInfinity, above);
		} else {
			throw ProblemError("constraint " + name + ": unknown comparison '" + op + "'");
		}
	}

	Linear Difference(const Node &comparison) const {
		Linear left = Expand(comparison.children[0]);
		Linear right = Expand(comparison.children[1]);
		for (auto &monomial : right.monomials) {
			monomial.scale = -monomial.scale;
			left.monomials.push_back(monomial);
		}
		for (auto &alias : right.outer) {
			AddUnique(left.outer, alias);
		}
		for (auto &alias : right.group_aliases) {
			AddUnique(left.group_aliases, alias);
		}
		left.group_expressions.insert(left.group_expressions.end(), right.group_expressions.begin(),
		                              right.group_expressions.end());
		return left;
	}

	void GroundConstraint(int32_t index) {
		const ConstraintSpec &constraint = problem_.constraints[index];
		const Node &formula = constraint.formula;
		out_.instances.emplace_back();
		if (formula.type == NodeType::BINARY_OP && IsComparison(formula.name) && formula.children.size() == 2) {
			Linear linear = Difference(formula);
			Instances instances;
			GroundForms(linear, ShapeOf(linear), constraint.filters, instances);
			size_t terms = 0;
			for (auto &form : instances.forms) {
				terms += form.terms.size();
			}
			out_.model.ReserveTerms(terms);
			for (size_t i = 0; i < instances.keys.size(); ++i) {
				AddComparison(index, static_cast<int32_t>(i), formula.name, instances.forms[i], constraint.name);
			}
			out_.instances[index] = std::move(instances.keys);
			return;
		}
		if (formula.type == NodeType::BINARY_OP && formula.name == "implies" && formula.children.size() == 2) {
			GroundImplication(index, constraint);
			return;
		}
		if (formula.type == NodeType::FUNCTION_CALL && formula.name == "all_different") {
			GroundAllDifferent(index, constraint);
			return;
		}
		if (formula.type == NodeType::FUNCTION_CALL && (formula.name == "sos1" || formula.name == "sos2")) {
			GroundOrderedSet(index, constraint, formula.name == "sos2");
			return;
		}
		throw ProblemError("constraint " + constraint.name + " is not a comparison, implies, all_different, sos1 or "
		                                                     "sos2: " +
		                   Describe(formula));
	}

	void GroundImplication(int32_t index, const ConstraintSpec &constraint) {
		const Node &formula = constraint.formula;
		const Node &antecedent = formula.children[0], &consequent = formula.children[1];
		if (antecedent.type != NodeType::BINARY_OP || (antecedent.name != "=" && antecedent.name != "==") ||
		    antecedent.children.size() != 2) {
			throw ProblemError("constraint " + constraint.name + ": implies() antecedent must be an equality");
		}
		if (consequent.type != NodeType::BINARY_OP || !IsComparison(consequent.name) ||
		    consequent.children.size() != 2) {
			throw ProblemError("constraint " + constraint.name + ": implies() consequent must be a comparison");
		}
		Linear condition = Difference(antecedent);
		Linear effect = Difference(consequent);
		InstanceShape shape = ShapeOf(condition);
		for (auto &alias : ShapeOf(effect).aliases) {
			AddUnique(shape.aliases, alias);
		}
		auto effect_shape = ShapeOf(effect);
		shape.expressions.insert(shape.expressions.end(), effect_shape.expressions.begin(),
		                         effect_shape.expressions.end());
		Instances when, then;
		GroundForms(condition, shape, constraint.filters, when);
		GroundForms(effect, shape, constraint.filters, then);
		std::vector<std::string> keys;
		for (size_t i = 0; i < when.keys.size(); ++i) {
			const Form &test = when.forms[i];
			auto found = then.index.Find(when.keys[i]);
			if (!found) {
				continue;
			}
			if (test.terms.size() != 1 ||
			    out_.model.column_kinds()[test.terms[0].first] == ColumnKind::Continuous) {
				throw ProblemError("constraint " + constraint.name +
				                   ": implies() antecedent must test one binary or integer decision variable "
				                   "against a value");
			}
			auto [column, coefficient] = test.terms[0];
			double value = -test.constant / coefficient;
			double lower = out_.model.column_lower()[column], upper = out_.model.column_upper()[column];
			if (!(lower >= 0.0 && upper <= 1.0) || (value != 0.0 && value != 1.0)) {
				throw ProblemError("constraint " + constraint.name +
				                   ": implies() antecedent must test a binary decision variable against 0 or 1");
			}
			const Form &form = then.forms[*found];
			int32_t instance = static_cast<int32_t>(keys.size());
			keys.push_back(when.keys[i]);
			// Off when the switch differs from `value`: slack * (1 - z) for value
			// 1, slack * z for value 0.
			auto [low, high] = Range(form);
			const std::string &op = consequent.name;
			bool needs_upper = op == "<=" || op == "<" || op == "=" || op == "==";
			bool needs_lower = op == ">=" || op == ">" || op == "=" || op == "==";
			if (op == "!=") {
				throw ProblemError("constraint " + constraint.name + ": implies() with != is not supported");
			}
			if ((needs_upper && !std::isfinite(high)) || (needs_lower && !std::isfinite(low))) {
				throw ProblemError("constraint " + constraint.name +
				                   ": implies() needs finite bounds on the decision variables of its consequent");
			}
			bool strict = (op == "<" || op == ">") && IntegralForm(form);
			if (needs_upper) {
				double rhs = -form.constant - (strict ? 1.0 : 0.0);
				double big = std::max(0.0, high - form.constant - rhs);
				auto terms = form.terms;
				// form <= rhs + big * (1 - z)   or   form <= rhs + big * z
				terms.emplace_back(column, value == 1.0 ? big : -big);
				AddRow(index, instance, true, -kInfinity, value == 1.0 ? rhs + big : rhs, terms);
			}
			if (needs_lower) {
				double rhs = -form.constant + (strict ? 1.0 : 0.0);
				double big = std::max(0.0, rhs - (low - form.constant));
				auto terms = form.terms;
				terms.emplace_back(column, value == 1.0 ? -big : big);
				AddRow(index, instance, !needs_upper, value == 1.0 ? rhs - big : rhs, kInfinity, terms);
			}
		}
		out_.instances[index] = std::move(keys);
	}

	// The single decision variable a marker names, as a linear expansion.
	Linear MarkerArgument(const ConstraintSpec &constraint, const Node &argument, const Node *sum) const {
		Linear linear;
		ExpandInto(argument, 1.0, sum, linear);
		if (linear.monomials.size() != 1 || linear.monomials[0].variable < 0 ||
		    !linear.monomials[0].factors.empty() || linear.monomials[0].scale != 1.0) {
			throw ProblemError("constraint " + constraint.name + ": " + constraint.formula.name +
			                   "() takes one decision variable, not " + Describe(argument));
		}
		return linear;
	}

	// The decision columns of each instance, in key order of the variable.
	std::vector<std::pair<std::string, std::vector<int32_t>>> MarkerGroups(const ConstraintSpec &constraint,
	                                                                       Linear &linear) {
		Instances instances;
		GroundForms(linear, ShapeOf(linear), constraint.filters, instances);
		std::vector<std::pair<std::string, std::vector<int32_t>>> groups;
		for (size_t i = 0; i < instances.keys.size(); ++i) {
			std::vector<int32_t> columns;
			for (auto &[column, coefficient] : instances.forms[i].terms) {
				if (std::find(columns.begin(), columns.end(), column) == columns.end()) {
					columns.push_back(column);
				}
			}
			groups.emplace_back(instances.keys[i], std::move(columns));
		}
		return groups;
	}

	void GroundAllDifferent(int32_t index, const ConstraintSpec &constraint) {
		const Node &formula = constraint.formula;
		if (formula.children.empty()) {
			throw ProblemError("constraint " + constraint.name + ": all_different() needs a decision variable");
		}
		Linear linear = MarkerArgument(constraint, formula.children[0], &formula);
		CollectOuter(formula, linear);
		std::vector<std::string> keys;
		for (auto &[key, columns] : MarkerGroups(constraint, linear)) {
			int32_t instance = static_cast<int32_t>(keys.size());
			keys.push_back(key);
			double low = kInfinity, high = -kInfinity;
			for (int32_t column : columns) {
				if (out_.model.column_kinds()[column] == ColumnKind::Continuous) {
					throw ProblemError("constraint " + constraint.name +
					                   ": all_different() needs integer decision variables");
				}
				low = std::min(low, std::ceil(out_.model.column_lower()[column]));
				high = std::max(high, std::floor(out_.model.column_upper()[column]));
			}
			if (columns.size() < 2) {
				continue;
			}
			if (!std::isfinite(low) || !std::isfinite(high) || high - low > 100000.0) {
				throw ProblemError("constraint " + constraint.name +
				                   ": all_different() needs finite bounds (at most 100000 values apart) on its "
				                   "variables");
			}
			// x = sum_v v * pick[x][v], one pick per x, each value picked at most once.
			size_t width = static_cast<size_t>(high - low) + 1;
			std::vector<std::vector<std::pair<int32_t, double>>> per_value(width);
			for (int32_t column : columns) {
				std::vector<std::pair<int32_t, double>> value_terms {{column, -1.0}};
				std::vector<std::pair<int32_t, double>> one_terms;
				double lower = out_.model.column_lower()[column], upper = out_.model.column_upper()[column];
				for (size_t v = 0; v < width; ++v) {
					double value = low + static_cast<double>(v);
					if (value < lower || value > upper) {
						continue;
					}
					int32_t pick = out_.model.AddColumn(0.0, 0.0, 1.0, ColumnKind::Binary);
					value_terms.emplace_back(pick, value);
					one_terms.emplace_back(pick, 1.0);
					per_value[v].emplace_back(pick, 1.0);
				}
				AddRow(index, instance, false, 0.0, 0.0, value_terms);
				AddRow(index, instance, false, 1.0, 1.0, one_terms);
			}
			bool first = true;
			for (auto &terms : per_value) {
				if (terms.size() > 1) {
					AddRow(index, instance, first, -kInfinity, 1.0, terms);
					first = false;
				}
			}
		}
		out_.instances[index] = std::move(keys);
	}

	void GroundOrderedSet(int32_t index, const ConstraintSpec &constraint, bool adjacent_pairs) {
		const Node &formula = constraint.formula;
		if (formula.children.size() != 1) {
			throw ProblemError("constraint " + constraint.name + ": " + formula.name +
			                   "() takes exactly one decision variable");
		}
		Linear linear = MarkerArgument(constraint, formula.children[0], nullptr);
		int variable = linear.monomials[0].variable;
		// One set over all the instances the scope admits, ordered as the
		// variable's keys are (numerically when every key is a number).
		linear.outer.clear();
		auto groups = MarkerGroups(constraint, linear);
		std::vector<int32_t> members = groups.empty() ? std::vector<int32_t>() : groups[0].second;
		const auto &keys = *out_.variable_keys[variable];
		int32_t first = out_.first_column[variable];
		auto key_of = [&](int32_t column) { return keys.TextAt(static_cast<size_t>(column - first)); };
		auto numeric = [](const std::string &text, double &value) {
			char *end = nullptr;
			value = std::strtod(text.c_str(), &end);
			return end != text.c_str() && *end == '\0';
		};
		bool all_numeric = true;
		for (int32_t column : members) {
			double ignored;
			all_numeric = all_numeric && numeric(key_of(column), ignored);
		}
		std::stable_sort(members.begin(), members.end(), [&](int32_t a, int32_t b) {
			if (all_numeric) {
				double x, y;
				numeric(key_of(a), x);
				numeric(key_of(b), y);
				return x < y;
			}
			return key_of(a) < key_of(b);
		});
		out_.instances[index] = {""};
		if (members.empty()) {
			return;
		}
		// A binary per member that must be on for the member to be non-zero.
		std::vector<int32_t> on;
		for (int32_t column : members) {
			double lower = out_.model.column_lower()[column], upper = out_.model.column_upper()[column];
			if (!std::isfinite(lower) || !std::isfinite(upper)) {
				throw ProblemError("constraint " + constraint.name + ": " + formula.name +
				                   "() needs finite bounds on its decision variable");
			}
			int32_t z = out_.model.AddColumn(0.0, 0.0, 1.0, ColumnKind::Binary);
			on.push_back(z);
			AddRow(index, 0, false, -kInfinity, 0.0, {{column, 1.0}, {z, -upper}});
			AddRow(index, 0, false, 0.0, kInfinity, {{column, 1.0}, {z, -lower}});
		}
		if (!adjacent_pairs) {
			std::vector<std::pair<int32_t, double>> terms;
			for (int32_t z : on) {
				terms.emplace_back(z, 1.0);
			}
			AddRow(index, 0, true, -kInfinity, 1.0, terms);
			return;
		}
		// Segments between neighbours: at most one is chosen, and a member may be
		// on only beside the chosen segment.
		if (on.size() == 1) {
			return;
		}
		std::vector<int32_t> segments;
		std::vector<std::pair<int32_t, double>> one;
		for (size_t s = 0; s + 1 < on.size(); ++s) {
			segments.push_back(out_.model.AddColumn(0.0, 0.0, 1.0, ColumnKind::Binary));
			one.emplace_back(segments.back(), 1.0);
		}
		AddRow(index, 0, true, -kInfinity, 1.0, one);
		for (size_t i = 0; i < on.size(); ++i) {
			std::vector<std::pair<int32_t, double>> terms {{on[i], 1.0}};
			if (i > 0) {
				terms.emplace_back(segments[i - 1], -1.0);
			}
			if (i < segments.size()) {
				terms.emplace_back(segments[i], -1.0);
			}
			AddRow(index, 0, false, -kInfinity, 0.0, terms);
		}
	}

	// -- the objective --------------------------------------------------------------------

	void GroundObjective(const ObjectiveSpec &objective) {
		if (objective.sense != "minimize" && objective.sense != "maximize") {
			throw ProblemError("the objective's sense is '" + objective.sense + "'; it is minimize or maximize");
		}
		Linear linear = Expand(objective.expression);
		Instances instances;
		GroundForms(linear, InstanceShape {}, objective.filters, instances);
		double offset = 0.0;
		for (auto &form : instances.forms) {
			offset += form.constant;
			for (auto &[column, coefficient] : form.terms) {
				out_.model.AddCost(column, coefficient);
			}
		}
		out_.model.SetOffset(offset);
		out_.model.SetSense(objective.sense == "maximize" ? Sense::Maximize : Sense::Minimize);
	}
};

} // namespace

ProblemSpec ReadProblem(const Node &root) {
	if (root.type != NodeType::PROBLEM) {
		throw ProblemError(std::string("the problem text is a ") + NodeTypeName(root.type) +
		                   " node, not a PROBLEM node");
	}
	ProblemSpec problem;
	for (auto &list : root.children) {
		switch (list.type) {
		case NodeType::VARIABLES:
			for (auto &entry : list.children) {
				problem.variables.push_back(ReadVariable(entry));
			}
			break;
		case NodeType::CONSTRAINTS:
			for (auto &entry : list.children) {
				problem.constraints.push_back(ReadConstraint(entry));
			}
			break;
		case NodeType::OBJECTIVES:
			for (auto &entry : list.children) {
				if (problem.objective) {
					throw ProblemError("a problem has at most one objective");
				}
				ObjectiveSpec objective;
				objective.sense = entry.name;
				objective.expression = Child(entry, 0, "the objective's expression");
				for (size_t i = 1; i < entry.children.size(); ++i) {
					if (entry.children[i].type == NodeType::FILTERS) {
						objective.filters = FiltersOf(entry.children[i]);
					}
				}
				problem.objective = std::move(objective);
			}
			break;
		case NodeType::GROUP_KEYS:
			problem.references = list.children;
			break;
		default:
			throw ProblemError(std::string("unexpected ") + NodeTypeName(list.type) + " node in a PROBLEM");
		}
	}
	std::set<std::string> names;
	for (auto &variable : problem.variables) {
		if (!names.insert(variable.name).second) {
			throw ProblemError("two decision variables are named " + variable.name);
		}
	}
	return problem;
}

void KeyText(const std::vector<std::string_view> &parts, std::string &out) {
	out.clear();
	if (parts.size() == 1) {
		out.assign(parts[0]);
		return;
	}
	for (size_t i = 0; i < parts.size(); ++i) {
		if (i) {
			out += '_';
		}
		for (char c : parts[i]) {
			if (c == '\\') {
				out += "\\\\";
			} else if (c == '_') {
				out += "\\_";
			} else {
				out += c;
			}
		}
	}
}

std::string KeyText(const std::vector<std::string> &parts) {
	std::vector<std::string_view> views(parts.begin(), parts.end());
	std::string out;
	KeyText(views, out);
	return out;
}

GroundProblem Ground(const ProblemSpec &problem, const CatalogSnapshot &catalog, const RunGroundQuery &run) {
	Grounder grounder(problem, catalog, run);
	return grounder.Run();
}

GroundProblem Ground(const ProblemSpec &problem, const CatalogSnapshot &catalog, const RunGroundQuery &run,
                     const IdentifyGroundQuery &identify, GroundMemo &last, GroundMemo &next,
                     const IntegerKeys &integer_keys) {
	Grounder grounder(problem, catalog, run, &identify, &last, &next, false, &integer_keys);
	return grounder.Run();
}

std::vector<std::pair<std::string, std::string>> KeyColumnsRead(const ProblemSpec &problem,
                                                                const CatalogSnapshot &catalog) {
	std::vector<std::pair<std::string, std::string>> read;
	for (auto &reference : problem.references) {
		auto found = catalog.concepts.find(reference.value);
		if (found == catalog.concepts.end()) {
			continue;
		}
		const ConceptEntry &entry = found->second;
		std::pair<std::string, std::string> key {entry.table,
		                                         entry.key_columns.empty() ? "id" : entry.key_columns[0]};
		if (entry.key_columns.size() <= 1 && std::find(read.begin(), read.end(), key) == read.end()) {
			read.push_back(std::move(key));
		}
	}
	return read;
}

std::vector<PlannedQuery> PlanGround(const ProblemSpec &problem, const CatalogSnapshot &catalog,
                                     const IdentifyGroundQuery &identify, GroundMemo &last,
                                     const IntegerKeys &integer_keys) {
	std::vector<PlannedQuery> planned;
	RunGroundQuery record = [&](const Node &query, size_t text_columns, bool has_coefficient,
	                            const std::function<void(const GroundChunk &)> &) {
		planned.push_back({query, text_columns, has_coefficient});
	};
	Grounder grounder(problem, catalog, record, &identify, &last, nullptr, true, &integer_keys);
	grounder.Run();
	return planned;
}

namespace {

// A grounding query's projections.
const std::vector<Node> *ProjectionsOf(const Node &query) {
	const Node *projections = nullptr;
	for (auto &child : query.children) {
		if (child.type == NodeType::PROJECTIONS) {
			projections = &child;
		}
	}
	if (!projections) {
		return nullptr;
	}
	const std::vector<Node> *columns = &projections->children;
	// A DISTINCT query holds its projections inside the one "distinct" call.
	if (columns->size() == 1 && columns->front().type == NodeType::FUNCTION_CALL &&
	    columns->front().name == "distinct") {
		columns = &columns->front().children;
	}
	return columns;
}

} // namespace

std::vector<bool> IntegerColumnsOf(const Node &query, size_t text_columns) {
	std::vector<bool> integer(text_columns, false);
	const std::vector<Node> *columns = ProjectionsOf(query);
	if (!columns) {
		return integer;
	}
	// Every text column is read through a cast to text; only an integer key
	// column is projected bare (AddKeyProjections).
	for (size_t c = 0; c < text_columns && c < columns->size(); ++c) {
		integer[c] = (*columns)[c].type == NodeType::COLUMN_REF;
	}
	return integer;
}

std::vector<bool> TextColumnsOf(const Node &query, size_t text_columns) {
	std::vector<bool> text(text_columns, false);
	const std::vector<Node> *columns = ProjectionsOf(query);
	if (!columns) {
		return text;
	}
	for (size_t c = 0; c < text_columns && c < columns->size(); ++c) {
		const Node &column = (*columns)[c];
		text[c] = column.type == NodeType::FUNCTION_CALL && column.name == "uuid_to_string";
	}
	return text;
}

size_t GroundMemo::Bytes() const {
	size_t bytes = 0;
	for (auto &[sql, entry] : entries) {
		bytes += sizeof(entry) + sql.size() + entry.fingerprint.size();
		if (entry.columns.keys) {
			bytes += entry.columns.keys->Bytes();
		}
		bytes += 2 * entry.columns.lowers.size() * sizeof(double);
		for (auto &key : entry.terms.instance_keys) {
			bytes += sizeof(key) + key.size();
		}
		bytes += entry.terms.instance.size() * (sizeof(uint32_t) + sizeof(int32_t) + sizeof(double));
	}
	return bytes;
}

} // namespace drev::solve
