// An incremental view defined by recursion. See recursive_view.hpp.
#include "ivm/recursive_view.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <queue>
#include <type_traits>

#include "common/sql_text.hpp"
#include "ivm/values.hpp"

namespace drev::ivm {

namespace {

Value ConstantValue(const Literal &literal) {
	if (literal.kind == Literal::Kind::Null) {
		return std::nullopt;
	}
	return literal.text;
}

bool IsBlank(char c) {
	return std::isspace(static_cast<unsigned char>(c)) != 0;
}

} // namespace

std::vector<std::pair<std::string, std::string>> ReadViewSchema(const std::string &schema, const std::string &view) {
	auto fail = [&](const std::string &why) -> void {
		throw ViewError("drev: incremental view '" + view + "': " + why);
	};
	std::vector<std::pair<std::string, std::string>> out;
	size_t at = 0, size = schema.size();
	auto skip_blanks = [&] {
		while (at < size && IsBlank(schema[at])) {
			++at;
		}
	};
	skip_blanks();
	if (at == size) {
		fail("its schema is empty: give each column's name and SQL type, as \"id\" BIGINT");
	}
	while (true) {
		skip_blanks();
		std::string name;
		if (at < size && schema[at] == '"') {
			bool closed = false;
			for (++at; at < size; ++at) {
				if (schema[at] == '"') {
					if (at + 1 < size && schema[at + 1] == '"') {
						name += '"';
						++at;
						continue;
					}
					closed = true;
					++at;
					break;
				}
				name += schema[at];
			}
			if (!closed) {
				fail("a quoted column name of its schema is not closed: " + schema);
			}
		} else {
			while (at < size && !IsBlank(schema[at]) && schema[at] != ',') {
				name += schema[at++];
			}
		}
		if (name.empty()) {
			fail("its schema has a column without a name: " + schema);
		}
		if (at < size && !IsBlank(schema[at]) && schema[at] != ',') {
			fail("its schema's column '" + name + "' is not followed by a blank and its type");
		}
		skip_blanks();
		std::string type;
		int depth = 0;
		while (at < size && (schema[at] != ',' || depth > 0)) {
			depth += schema[at] == '(' ? 1 : schema[at] == ')' ? -1 : 0;
			type += schema[at++];
		}
		while (!type.empty() && IsBlank(type.back())) {
			type.pop_back();
		}
		if (type.empty()) {
			fail("its schema gives column '" + name + "' no type");
		}
		if (!IsSqlTypeName(type)) {
			fail("its schema gives column '" + name + "' the type '" + type + "', which is not a SQL type name");
		}
		for (auto &[other, other_type] : out) {
			if (AsciiLower(other) == AsciiLower(name)) {
				fail("its schema names column '" + name + "' twice");
			}
		}
		out.emplace_back(std::move(name), std::move(type));
		if (at == size) {
			return out;
		}
		++at; // the comma
		skip_blanks();
		if (at == size) {
			fail("its schema ends with a comma: " + schema);
		}
	}
}

RecursiveView::RecursiveView(std::string name, std::vector<std::string> schema, ViewQuery recursive,
                             Semiring semiring, std::vector<std::vector<std::string>> columns)
    : name_(std::move(name)), schema_(std::move(schema)), semiring_(semiring) {
	if (semiring_ == Semiring::Counting) {
		Fail("a recursive view cannot count derivations (a cycle gives a row infinitely many): make it "
		     "boolean, tropical or real");
	}
	if (schema_.empty()) {
		Fail("a recursive view needs at least one column");
	}
	recursive_ = MakeRule(std::move(recursive), std::move(columns), true);
}

RecursiveView::RecursiveView(const RecursiveView &other, CloneTag)
    : name_(other.name_), schema_(other.schema_), semiring_(other.semiring_), recursive_(other.recursive_),
      rules_(other.rules_), seeds_(other.seeds_), base_(other.base_), facts_(other.facts_),
      self_indexed_(other.self_indexed_), negative_(other.negative_) {
	// the indexes point into each copy's own rows
	for (auto &table : other.tables_) {
		Table copy {table.name, table.columns, table.indexed, {}, table.rows};
		tables_.push_back(std::move(copy));
	}
	for (auto &table : tables_) {
		for (auto &entry : table.rows) {
			IndexRow(table.index, table.indexed, entry, true);
		}
	}
	for (auto &entry : facts_) {
		IndexRow(self_index_, self_indexed_, entry, true);
	}
}

std::unique_ptr<IncrementalView> RecursiveView::Clone() const {
	return std::unique_ptr<IncrementalView>(new RecursiveView(*this, CloneTag {}));
}

void RecursiveView::Fail(const std::string &why) const {
	throw ViewError("drev: incremental view '" + name_ + "': " + why);
}

std::optional<size_t> RecursiveView::TableOf(const std::string &table) const {
	for (size_t at = 0; at < tables_.size(); ++at) {
		if (AsciiLower(tables_[at].name) == AsciiLower(table)) {
			return at;
		}
	}
	return std::nullopt;
}

bool RecursiveView::RecursionReads(size_t table) const {
	return std::find(recursive_.sources.begin(), recursive_.sources.end(), table) != recursive_.sources.end();
}

std::vector<std::string> RecursiveView::Tables() const {
	std::vector<std::string> out;
	for (auto &table : tables_) {
		out.push_back(table.name);
	}
	return out;
}

bool RecursiveView::Reads(const std::string &table) const {
	return TableOf(table).has_value();
}

RecursiveView::Rule RecursiveView::MakeRule(ViewQuery query, std::vector<std::vector<std::string>> columns,
                                            bool recursive) {
	const char *which = recursive ? "its recursive rule" : "a rule";
	if (columns.size() != query.relations.size()) {
		Fail(std::string(which) + " reads " + std::to_string(query.relations.size()) + " tables but the columns of " +
		     std::to_string(columns.size()) + " were given");
	}
	if (query.outputs.size() != schema_.size()) {
		Fail(std::string(which) + " outputs " + std::to_string(query.outputs.size()) + " columns; the view has " +
		     std::to_string(schema_.size()));
	}
	// Checks first: a refused rule leaves the view as it was.
	Rule rule;
	std::vector<std::pair<std::string, std::vector<std::string>>> added; // tables new to the view
	for (size_t relation = 0; relation < query.relations.size(); ++relation) {
		auto &table = query.relations[relation].table;
		auto &names = columns[relation];
		if (AsciiLower(table) == AsciiLower(name_)) {
			if (!recursive) {
				Fail("a rule added to a recursive view reads base tables only, not the view itself");
			}
			if (names.size() != schema_.size()) {
				Fail("its recursive rule reads the view with " + std::to_string(names.size()) + " columns; it has " +
				     std::to_string(schema_.size()));
			}
			rule.self = relation;
			continue;
		}
		auto known = TableOf(table);
		const std::vector<std::string> *before = known ? &tables_[*known].columns : nullptr;
		for (auto &[other, other_columns] : added) {
			if (AsciiLower(other) == AsciiLower(table)) {
				before = &other_columns;
			}
		}
		if (before && *before != names) {
			Fail("table '" + table + "' is read with other columns than before");
		}
		if (!before) {
			added.emplace_back(table, names);
		}
	}
	if (recursive && rule.self == kSelf) {
		Fail("its recursive rule does not read the view '" + name_ + "' itself");
	}
	for (size_t relation = 0; relation < query.relations.size(); ++relation) {
		auto &names = relation == rule.self ? schema_ : columns[relation];
		std::map<std::string, size_t> positions;
		for (size_t at = 0; at < names.size(); ++at) {
			positions[names[at]] = at;
		}
		rule.positions.push_back(std::move(positions));
	}
	auto check = [&](const ColumnRef &ref) {
		if (!rule.positions[ref.relation].count(ref.column)) {
			Fail(std::string(which) + " names column '" + ref.column + "', which table '" +
			     query.relations[ref.relation].table + "' lacks");
		}
	};
	for (auto &[a, b] : query.joins) {
		check(a);
		check(b);
	}
	for (auto &condition : query.conditions) {
		check(condition.column);
		if (condition.other) {
			check(*condition.other);
		}
	}
	for (auto &ref : query.not_null) {
		check(ref);
	}
	for (auto &output : query.outputs) {
		if (output.column) {
			check(*output.column);
		}
	}
	// Then the changes.
	for (auto &[table, names] : added) {
		tables_.push_back({table, names, {}, {}, {}});
		if (undo_) {
			undo_->push_back([this] { tables_.pop_back(); });
		}
	}
	for (size_t relation = 0; relation < query.relations.size(); ++relation) {
		rule.sources.push_back(relation == rule.self ? kSelf : *TableOf(query.relations[relation].table));
	}
	// Indexes on what the rule probes: join columns, and for the recursive
	// rule its output columns (a row's derivations are looked up from it).
	auto index = [&](const ColumnRef &ref) {
		size_t position = rule.positions[ref.relation].at(ref.column);
		size_t source = rule.sources[ref.relation];
		auto &indexed = source == kSelf ? self_indexed_ : tables_[source].indexed;
		if (!indexed.insert(position).second) {
			return;
		}
		if (source == kSelf) {
			for (auto &entry : facts_) {
				IndexRow(self_index_, {position}, entry, true);
			}
		} else {
			for (auto &entry : tables_[source].rows) {
				IndexRow(tables_[source].index, {position}, entry, true);
			}
		}
	};
	for (auto &[a, b] : query.joins) {
		index(a);
		index(b);
	}
	if (recursive) {
		for (auto &output : query.outputs) {
			if (output.column) {
				index(*output.column);
			}
		}
	}
	rule.query = std::move(query);
	return rule;
}

template <class Entry>
void RecursiveView::IndexRow(std::map<size_t, std::unordered_map<std::string, std::vector<const Entry *>>> &index,
                             const std::set<size_t> &columns, const Entry &entry, bool add) {
	auto &row = entry.first;
	for (auto column : columns) {
		if (!row[column]) {
			continue; // NULL joins nothing
		}
		auto &values = index[column];
		if (add) {
			values[*row[column]].push_back(&entry);
			continue;
		}
		auto rows = values.find(*row[column]);
		if (rows != values.end()) {
			std::erase(rows->second, &entry);
			if (rows->second.empty()) {
				values.erase(rows);
			}
		}
	}
}

void RecursiveView::SetFact(Row row, std::optional<Fact> fact) {
	auto found = facts_.find(row);
	if (undo_) {
		std::optional<Fact> old;
		if (found != facts_.end()) {
			old = found->second;
		}
		undo_->push_back([this, row, old] { SetFact(row, old); });
	}
	if (found != facts_.end() && fact) {
		found->second = *fact;
		return;
	}
	if (found != facts_.end()) {
		IndexRow(self_index_, self_indexed_, *found, false);
		facts_.erase(found);
	}
	if (fact) {
		auto at = facts_.emplace(std::move(row), *fact).first;
		IndexRow(self_index_, self_indexed_, *at, true);
	}
}

void RecursiveView::SetTableRow(size_t table, Row row, std::optional<Bag> bag) {
	auto &state = tables_[table];
	auto found = state.rows.find(row);
	bool counted = RecursionReads(table);
	auto negatives = [](const Bag &weights) {
		int64_t count = 0;
		for (auto &[weight, times] : weights) {
			count += weight < 0 ? times : 0;
		}
		return count;
	};
	if (undo_) {
		std::optional<Bag> old;
		if (found != state.rows.end()) {
			old = found->second;
		}
		undo_->push_back([this, table, row, old] { SetTableRow(table, row, old); });
	}
	if (found != state.rows.end()) {
		negative_ -= counted ? negatives(found->second) : 0;
		if (bag) {
			negative_ += counted ? negatives(*bag) : 0;
			found->second = std::move(*bag);
			return;
		}
		IndexRow(state.index, state.indexed, *found, false);
		state.rows.erase(found);
	}
	if (bag) {
		negative_ += counted ? negatives(*bag) : 0;
		auto at = state.rows.emplace(std::move(row), std::move(*bag)).first;
		IndexRow(state.index, state.indexed, *at, true);
	}
}

void RecursiveView::SetBag(RowMap<Bag> &bags, Row row, std::optional<Bag> bag) {
	auto found = bags.find(row);
	if (undo_) {
		std::optional<Bag> old;
		if (found != bags.end()) {
			old = found->second;
		}
		undo_->push_back([this, &bags, row, old] { SetBag(bags, row, old); });
	}
	if (!bag) {
		if (found != bags.end()) {
			bags.erase(found);
		}
		return;
	}
	bags[std::move(row)] = std::move(*bag);
}

void RecursiveView::AddToBag(RowMap<Bag> &bags, const Row &row, double value, int64_t times) {
	auto found = bags.find(row);
	Bag bag = found == bags.end() ? Bag {} : found->second;
	if ((bag[value] += times) == 0) {
		bag.erase(value);
	}
	SetBag(bags, row, bag.empty() ? std::nullopt : std::optional<Bag>(std::move(bag)));
}

void RecursiveView::Atomically(bool journal, const std::function<void()> &change) {
	if (!journal || undo_) {
		change();
		return;
	}
	std::vector<std::function<void()>> undo;
	undo_ = &undo;
	try {
		change();
	} catch (...) {
		undo_ = nullptr;
		for (auto step = undo.rbegin(); step != undo.rend(); ++step) {
			(*step)();
		}
		throw;
	}
	undo_ = nullptr;
}

RecursiveView::Derived RecursiveView::Derivations(const Rule &rule, std::optional<Fixed> fixed, const Row *target,
                                                  bool weighted, std::vector<const Row *> *selves) const {
	Derived out;
	auto &query = rule.query;
	size_t count = query.relations.size();
	std::vector<const Row *> bound(count, nullptr);
	std::vector<Share> shares(count);
	if (fixed) {
		bound[fixed->relation] = fixed->row;
		shares[fixed->relation] = fixed->share;
	}
	auto position = [&](const ColumnRef &ref) {
		return rule.positions[ref.relation].at(ref.column);
	};
	auto value = [&](const ColumnRef &ref) -> const Value & {
		return (*bound[ref.relation])[position(ref)];
	};
	if (target) {
		for (size_t at = 0; at < query.outputs.size(); ++at) {
			auto &output = query.outputs[at];
			if (!output.column && ConstantValue(output.constant) != (*target)[at]) {
				return out;
			}
		}
	}
	auto holds = [&](const Condition &condition) {
		if (condition.other) {
			return CompareValues(value(condition.column), condition.op, value(*condition.other));
		}
		return CompareLiteral(value(condition.column), condition.op, condition.value);
	};
	// What can be checked once `joined` is bound too.
	auto consistent = [&](size_t joined) {
		for (auto &[a, b] : query.joins) {
			if ((a.relation == joined && bound[b.relation]) || (b.relation == joined && bound[a.relation])) {
				auto &x = value(a), &y = value(b);
				if (!x || !y || *x != *y) {
					return false;
				}
			}
		}
		for (auto &ref : query.not_null) {
			if (ref.relation == joined && !value(ref)) {
				return false;
			}
		}
		for (auto &condition : query.conditions) {
			bool mentions =
			    condition.column.relation == joined || (condition.other && condition.other->relation == joined);
			bool ready = bound[condition.column.relation] && (!condition.other || bound[condition.other->relation]);
			if (mentions && ready && !holds(condition)) {
				return false;
			}
		}
		if (target) {
			for (size_t at = 0; at < query.outputs.size(); ++at) {
				auto &output = query.outputs[at];
				if (output.column && output.column->relation == joined && value(*output.column) != (*target)[at]) {
					return false;
				}
			}
		}
		return true;
	};
	if (fixed && !consistent(fixed->relation)) {
		return out;
	}
	std::function<void()> extend = [&]() {
		// the next relation: one joined to a bound one, or one an output binds,
		// read through its index
		std::optional<size_t> next;
		std::optional<std::pair<size_t, std::string>> probe; // position, value
		for (size_t j = 0; j < count && !probe; ++j) {
			if (bound[j]) {
				continue;
			}
			if (!next) {
				next = j;
			}
			for (auto &[a, b] : query.joins) {
				const ColumnRef *mine = a.relation == j && bound[b.relation]   ? &a
				                        : b.relation == j && bound[a.relation] ? &b
				                                                               : nullptr;
				if (!mine) {
					continue;
				}
				auto &key = value(mine == &a ? b : a);
				if (!key) {
					return; // NULL joins nothing
				}
				next = j;
				probe = std::make_pair(position(*mine), *key);
				break;
			}
			if (probe || !target) {
				continue;
			}
			for (size_t at = 0; at < query.outputs.size(); ++at) {
				auto &output = query.outputs[at];
				if (output.column && output.column->relation == j && (*target)[at]) {
					next = j;
					probe = std::make_pair(position(*output.column), *(*target)[at]);
					break;
				}
			}
		}
		if (!next) {
			Share total {1, semiring_ == Semiring::Real ? 1.0 : 0.0};
			for (auto &share : shares) {
				if (semiring_ == Semiring::Real) {
					total.count *= share.count;
					total.value *= share.value;
				} else {
					total.value += share.value;
				}
			}
			if (semiring_ == Semiring::Boolean && rule.self != kSelf) {
				total.value += 1; // a Boolean row's value: the fewest recursive steps that derive it
			}
			if (selves) {
				selves->push_back(rule.self == kSelf ? nullptr : bound[rule.self]);
			}
			Row row;
			for (auto &output : query.outputs) {
				row.push_back(output.column ? value(*output.column) : ConstantValue(output.constant));
			}
			out.emplace_back(std::move(row), total);
			return;
		}
		size_t j = *next;
		size_t source = rule.sources[j];
		// a row of the view (with its fact) or of a table (with its bag)
		auto visit = [&](const Row &candidate, const Fact *fact, const Bag *payloads) {
			bound[j] = &candidate;
			if (consistent(j)) {
				if (fact) {
					shares[j] = {fact->count, fact->value};
					extend();
				} else {
					auto &bag = *payloads;
					if (semiring_ != Semiring::Real) {
						shares[j] = {1, weighted && semiring_ == Semiring::Tropical ? bag.begin()->first : 0.0};
						extend();
					} else if (weighted) {
						for (auto &[weight, times] : bag) {
							shares[j] = {times, double(times) * weight};
							extend();
						}
					} else {
						int64_t times = 0;
						for (auto &[weight, n] : bag) {
							times += n;
						}
						shares[j] = {times, double(times)};
						extend();
					}
				}
			}
			bound[j] = nullptr;
		};
		auto read = [&](auto &index, auto &rows) {
			auto pass = [&](auto &entry) {
				if constexpr (std::is_same_v<std::decay_t<decltype(entry.second)>, Fact>) {
					visit(entry.first, &entry.second, nullptr);
				} else {
					visit(entry.first, nullptr, &entry.second);
				}
			};
			if (probe) {
				auto column = index.find(probe->first);
				if (column != index.end()) {
					auto found = column->second.find(probe->second);
					if (found != column->second.end()) {
						for (auto *entry : found->second) {
							pass(*entry);
						}
					}
					return;
				}
			}
			for (auto &entry : rows) {
				pass(entry);
			}
		};
		if (source == kSelf) {
			read(self_index_, facts_);
		} else {
			read(tables_[source].index, tables_[source].rows);
		}
	};
	extend();
	return out;
}

std::optional<double> RecursiveView::BaseBest(const Row &row) const {
	auto found = base_.find(row);
	if (found == base_.end() || found->second.empty()) {
		return std::nullopt;
	}
	return found->second.begin()->first;
}

void RecursiveView::Improve(const Row &row, double value, std::vector<Row> &changed) {
	auto found = facts_.find(row);
	if (found != facts_.end() && !(value < found->second.value)) {
		return;
	}
	SetFact(row, Fact {value, 1});
	changed.push_back(row);
}

void RecursiveView::Settle(std::vector<Row> changed) {
	auto from = [&](const Row &row, double value) {
		return Derivations(recursive_, Fixed {recursive_.self, &row, {1, value}}, nullptr, true);
	};
	if (negative_ == 0) {
		// No step lowers a value: least value first, each row settled once.
		using Entry = std::pair<double, Row>;
		std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
		for (auto &row : changed) {
			queue.emplace(facts_.at(row).value, std::move(row));
		}
		RowSet settled;
		while (!queue.empty()) {
			auto [value, row] = queue.top();
			queue.pop();
			auto found = facts_.find(row);
			if (found == facts_.end() || found->second.value != value || !settled.insert(row).second) {
				continue; // improved since it was queued, or passed on already
			}
			std::vector<Row> next;
			for (auto &[derived, share] : from(row, value)) {
				Improve(derived, share.value, next);
			}
			for (auto &derived : next) {
				queue.emplace(facts_.at(derived).value, std::move(derived));
			}
		}
		return;
	}
	// Rounds of passes: a row still improving after more rounds than the view
	// has rows improves along a cycle of negative weight.
	RowSet frontier(std::make_move_iterator(changed.begin()), std::make_move_iterator(changed.end()));
	size_t round = 0;
	while (!frontier.empty()) {
		if (++round > facts_.size() + 1) {
			Fail("its rows lie on a cycle of negative weight, so their least values do not exist: the row is "
			     "refused");
		}
		std::vector<Row> next;
		for (auto &row : frontier) {
			auto found = facts_.find(row);
			if (found == facts_.end()) {
				continue;
			}
			for (auto &[derived, share] : from(row, found->second.value)) {
				Improve(derived, share.value, next);
			}
		}
		frontier = RowSet(std::make_move_iterator(next.begin()), std::make_move_iterator(next.end()));
	}
}

void RecursiveView::Retract(const std::vector<std::pair<Row, double>> &lost) {
	// Over-delete: the rows whose value a lost derivation achieved, unless
	// their base support achieves it too, and transitively the rows whose
	// value those achieved. While no step lowers a value, rows are examined
	// least value first, so every row of a lesser value is settled by then,
	// and a row that one of those (kept) still derives at its value is kept.
	RowSet doomed, suspected;
	using Entry = std::pair<double, Row>;
	std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
	auto suspect = [&](const Row &row, double value) {
		auto found = facts_.find(row);
		if (found == facts_.end() || value != found->second.value || suspected.count(row)) {
			return;
		}
		if (auto base = BaseBest(row); base && *base == value) {
			return;
		}
		suspected.insert(row);
		queue.emplace(value, row);
	};
	for (auto &[row, value] : lost) {
		suspect(row, value);
	}
	bool ordered = negative_ == 0;
	while (!queue.empty()) {
		auto [value, row] = queue.top();
		queue.pop();
		if (ordered) {
			std::vector<const Row *> selves;
			auto derived = Derivations(recursive_, std::nullopt, &row, true, &selves);
			bool kept = false;
			for (size_t at = 0; at < derived.size() && !kept; ++at) {
				auto *self = selves[at];
				kept = derived[at].second.value == value && self && !doomed.count(*self) &&
				       facts_.at(*self).value < value;
			}
			if (kept) {
				continue;
			}
		}
		doomed.insert(row);
		for (auto &[next, share] : Derivations(recursive_, Fixed {recursive_.self, &row, {1, value}}, nullptr, true)) {
			suspect(next, share.value);
		}
	}
	for (auto &row : doomed) {
		SetFact(row, std::nullopt);
	}
	// Rederive: each takes the best its remaining derivations give.
	std::vector<Row> changed;
	for (auto &row : doomed) {
		auto best = BaseBest(row);
		for (auto &[derived, share] : Derivations(recursive_, std::nullopt, &row, true)) {
			best = best ? std::min(*best, share.value) : share.value;
		}
		if (best) {
			Improve(row, *best, changed);
		}
	}
	Settle(std::move(changed));
}

void RecursiveView::ChangeTable(size_t table, int op, const Row &row, double weight) {
	auto &state = tables_[table];
	auto found = state.rows.find(row);
	if (op == -1 && (found == state.rows.end() || !found->second.count(weight))) {
		return; // never received: nothing to take back
	}
	Bag bag = found == state.rows.end() ? Bag {} : found->second;
	// whether it was held, and its least weight (all derivations see of it), before and now
	bool had = !bag.empty();
	double before = had ? bag.begin()->first : 0;
	if ((bag[weight] += op) == 0) {
		bag.erase(weight);
	}
	bool has = !bag.empty();
	double now = has ? bag.begin()->first : 0;
	SetTableRow(table, row, has ? std::optional<Bag>(std::move(bag)) : std::nullopt);
	if (had == has && before == now) {
		return;
	}
	auto relation_of = [&](const Rule &rule) -> std::optional<size_t> {
		auto at = std::find(rule.sources.begin(), rule.sources.end(), table);
		return at == rule.sources.end() ? std::nullopt : std::optional<size_t>(size_t(at - rule.sources.begin()));
	};
	if (op == 1) {
		std::vector<Row> changed;
		if (!had) {
			for (auto &rule : rules_) {
				if (auto relation = relation_of(rule)) {
					for (auto &[derived, share] : Derivations(rule, Fixed {*relation, &row, {}}, nullptr, false)) {
						AddToBag(base_, derived, 0, 1);
						Improve(derived, 0, changed);
					}
				}
			}
		}
		if (auto relation = relation_of(recursive_)) {
			for (auto &[derived, share] : Derivations(recursive_, Fixed {*relation, &row, {1, now}}, nullptr, true)) {
				Improve(derived, share.value, changed);
			}
		}
		Settle(std::move(changed));
		return;
	}
	std::vector<std::pair<Row, double>> lost;
	if (!has) {
		for (auto &rule : rules_) {
			if (auto relation = relation_of(rule)) {
				for (auto &[derived, share] : Derivations(rule, Fixed {*relation, &row, {}}, nullptr, false)) {
					AddToBag(base_, derived, 0, -1);
					lost.emplace_back(derived, 0);
				}
			}
		}
	}
	if (auto relation = relation_of(recursive_)) {
		for (auto &[derived, share] : Derivations(recursive_, Fixed {*relation, &row, {1, before}}, nullptr, true)) {
			lost.emplace_back(derived, share.value);
		}
	}
	Retract(lost);
}

void RecursiveView::ChangeSeed(int op, const Row &row, double weight) {
	auto found = seeds_.find(row);
	if (op == -1 && (found == seeds_.end() || !found->second.count(weight))) {
		return; // never received: nothing to take back
	}
	AddToBag(seeds_, row, weight, op);
	if (semiring_ == Semiring::Real) {
		Flow({{row, Share {op, op * weight}}});
		return;
	}
	AddToBag(base_, row, weight, op);
	if (op == 1) {
		std::vector<Row> changed;
		Improve(row, weight, changed);
		Settle(std::move(changed));
		return;
	}
	Retract({{row, weight}});
}

void RecursiveView::Flow(RowMap<Share> delta) {
	RowSet touched;
	size_t depth = 0;
	while (!delta.empty()) {
		for (auto &[row, share] : delta) {
			touched.insert(row);
			auto found = facts_.find(row);
			Fact fact = found == facts_.end() ? Fact {0, 0} : found->second;
			fact.count += share.count;
			fact.value += share.value;
			SetFact(row, fact.count == 0 ? std::nullopt : std::optional<Fact>(fact));
		}
		// a delta this many steps from where it started has passed some row twice
		if (++depth > touched.size()) {
			Fail("the change reaches a cycle of its rows, whose real sum does not converge: the change is "
			     "refused");
		}
		RowMap<Share> next;
		for (auto &[row, share] : delta) {
			for (auto &[derived, more] : Derivations(recursive_, Fixed {recursive_.self, &row, share}, nullptr, true)) {
				auto &sum = next.try_emplace(derived, Share {0, 0}).first->second;
				sum.count += more.count;
				sum.value += more.value;
			}
		}
		std::erase_if(next, [](const auto &entry) { return entry.second.count == 0 && entry.second.value == 0; });
		delta = std::move(next);
	}
}

void RecursiveView::ChangeTableReal(size_t table, int op, const Row &row, double weight) {
	auto &state = tables_[table];
	auto found = state.rows.find(row);
	if (op == -1 && (found == state.rows.end() || !found->second.count(weight))) {
		return; // never received: nothing to take back
	}
	// The derivations the row takes part in, over the view as it is.
	RowMap<Share> delta;
	auto add = [&](const Derived &derived) {
		for (auto &[row, share] : derived) {
			auto &sum = delta.try_emplace(row, Share {0, 0}).first->second;
			sum.count += share.count;
			sum.value += share.value;
		}
	};
	for (auto &rule : rules_) {
		for (size_t relation = 0; relation < rule.sources.size(); ++relation) {
			if (rule.sources[relation] == table) {
				add(Derivations(rule, Fixed {relation, &row, {op, double(op)}}, nullptr, false));
			}
		}
	}
	for (size_t relation = 0; relation < recursive_.sources.size(); ++relation) {
		if (recursive_.sources[relation] == table) {
			add(Derivations(recursive_, Fixed {relation, &row, {op, op * weight}}, nullptr, true));
		}
	}
	Bag bag = found == state.rows.end() ? Bag {} : found->second;
	if ((bag[weight] += op) == 0) {
		bag.erase(weight);
	}
	SetTableRow(table, row, bag.empty() ? std::nullopt : std::optional<Bag>(std::move(bag)));
	Flow(std::move(delta));
}

void RecursiveView::AddRule(ViewQuery query, std::vector<std::vector<std::string>> columns) {
	Atomically(true, [&] {
		rules_.push_back(MakeRule(std::move(query), std::move(columns), false));
		undo_->push_back([this] { rules_.pop_back(); });
		auto derived = Derivations(rules_.back(), std::nullopt, nullptr, false);
		if (semiring_ == Semiring::Real) {
			RowMap<Share> delta;
			for (auto &[row, share] : derived) {
				auto &sum = delta.try_emplace(row, Share {0, 0}).first->second;
				sum.count += share.count;
				sum.value += share.value;
			}
			Flow(std::move(delta));
			return;
		}
		std::vector<Row> changed;
		for (auto &[row, share] : derived) {
			AddToBag(base_, row, 0, 1);
			Improve(row, 0, changed);
		}
		Settle(std::move(changed));
	});
}

void RecursiveView::Propagate(const std::string &table, int op, const Row &values,
                              const std::optional<std::string> &payload) {
	if (op != 1 && op != -1) {
		Fail("op must be 1 (a row that now exists) or -1 (a row that no longer does), not " + std::to_string(op));
	}
	bool seed = AsciiLower(table) == AsciiLower(name_);
	auto at = seed ? std::nullopt : TableOf(table);
	if (!seed && !at) {
		Fail("it does not read table '" + table + "'");
	}
	size_t width = seed ? schema_.size() : tables_[*at].columns.size();
	if (values.size() != width) {
		Fail("a row of '" + table + "' has " + std::to_string(width) + " columns, not " +
		     std::to_string(values.size()));
	}
	double weight = 0;
	if (Weighted()) {
		auto number = payload ? Number(*payload) : std::nullopt;
		if (!number) {
			Fail("the payload of a " + std::string(semiring_ == Semiring::Tropical ? "tropical" : "real") +
			     " view is a row's weight, a number, not '" + payload.value_or("NULL") + "'");
		}
		weight = *number;
	}
	// Only these changes can be refused once under way (a cycle that does
	// not converge): they keep a journal to undo their steps.
	bool journal = semiring_ == Semiring::Real || (semiring_ == Semiring::Tropical && (negative_ > 0 || weight < 0));
	Atomically(journal, [&] {
		if (seed) {
			ChangeSeed(op, values, weight);
		} else if (semiring_ == Semiring::Real) {
			ChangeTableReal(*at, op, values, weight);
		} else {
			ChangeTable(*at, op, values, weight);
		}
	});
}

bool RecursiveView::Has(const std::string &table, const Row &values, const std::optional<std::string> &payload) const {
	bool seed = AsciiLower(table) == AsciiLower(name_);
	auto at = seed ? std::nullopt : TableOf(table);
	if (!seed && !at) {
		return false;
	}
	double weight = 0;
	if (Weighted()) {
		auto number = payload ? Number(*payload) : std::nullopt;
		if (!number) {
			return false;
		}
		weight = *number;
	}
	auto &rows = seed ? seeds_ : tables_[*at].rows;
	auto found = rows.find(values);
	return found != rows.end() && found->second.count(weight) > 0;
}

std::vector<std::pair<Row, std::string>> RecursiveView::Rows() const {
	std::vector<std::pair<Row, std::string>> out;
	for (auto &[row, fact] : facts_) {
		out.emplace_back(row, semiring_ == Semiring::Boolean ? std::string("true") : NumberText(fact.value));
	}
	return out;
}

} // namespace drev::ivm
