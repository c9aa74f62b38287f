// An incremental view over a join of tables. See view.hpp.
#include "ivm/view.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <sstream>

#include "common/sql_text.hpp"

namespace drev::ivm {

namespace {

// The whole text as a finite number, if it is one.
std::optional<double> Number(const std::string &text) {
	double value = 0;
	auto begin = text.data(), end = text.data() + text.size();
	auto [at, error] = std::from_chars(begin, end, value);
	if (error != std::errc() || at != end || !std::isfinite(value)) {
		return std::nullopt;
	}
	return value;
}

template <class T>
bool Compare(const T &a, CompareOp op, const T &b) {
	switch (op) {
	case CompareOp::Eq:
		return a == b;
	case CompareOp::NotEq:
		return a != b;
	case CompareOp::Lt:
		return a < b;
	case CompareOp::LtEq:
		return a <= b;
	case CompareOp::Gt:
		return a > b;
	case CompareOp::GtEq:
		return a >= b;
	}
	return false;
}

// Two values compared as SQL would compare them once typed: as numbers when
// both are numbers, else as text; NULL satisfies no comparison.
bool CompareValues(const Value &a, CompareOp op, const Value &b) {
	if (!a || !b) {
		return false;
	}
	auto x = Number(*a), y = Number(*b);
	if (x && y) {
		return Compare(*x, op, *y);
	}
	return Compare(*a, op, *b);
}

bool CompareLiteral(const Value &a, CompareOp op, const Literal &literal) {
	if (!a) {
		return false;
	}
	switch (literal.kind) {
	case Literal::Kind::Null:
		return false;
	case Literal::Kind::Number: {
		auto x = Number(*a), y = Number(literal.text);
		return x && y && Compare(*x, op, *y);
	}
	case Literal::Kind::Bool:
		return Compare(AsciiLower(*a), op, AsciiLower(literal.text));
	case Literal::Kind::String:
		return Compare(*a, op, literal.text);
	}
	return false;
}

std::string NumberText(double value) {
	std::ostringstream out;
	out.precision(17);
	out << value;
	return out.str();
}

} // namespace

std::optional<Semiring> SemiringNamed(std::string_view name) {
	auto lower = AsciiLower(name);
	if (lower == "boolean") {
		return Semiring::Boolean;
	}
	if (lower == "natural" || lower == "counting") {
		return Semiring::Counting;
	}
	if (lower == "tropical") {
		return Semiring::Tropical;
	}
	if (lower == "real") {
		return Semiring::Real;
	}
	return std::nullopt;
}

View::View(std::string name, ViewQuery query, Semiring semiring, std::vector<std::vector<std::string>> columns)
    : name_(std::move(name)), query_(std::move(query)), semiring_(semiring), columns_(std::move(columns)) {
	if (columns_.size() != query_.relations.size()) {
		throw std::logic_error("drev: a view needs the columns of each relation it reads");
	}
	relations_.resize(query_.relations.size());
	// The columns each relation keeps: those the joins, conditions and outputs read.
	auto keep = [&](const ColumnRef &ref) {
		auto &columns = columns_[ref.relation];
		auto at = std::find(columns.begin(), columns.end(), ref.column);
		if (at == columns.end()) {
			throw std::logic_error("drev: a view's query names a column its table lacks");
		}
		auto &kept = relations_[ref.relation].kept;
		size_t index = size_t(at - columns.begin());
		if (std::find(kept.begin(), kept.end(), index) == kept.end()) {
			kept.push_back(index);
		}
	};
	for (auto &[a, b] : query_.joins) {
		keep(a);
		keep(b);
	}
	for (auto &condition : query_.conditions) {
		keep(condition.column);
		if (condition.other) {
			keep(*condition.other);
		}
	}
	for (auto &ref : query_.not_null) {
		keep(ref);
	}
	for (auto &output : query_.outputs) {
		if (output.column) {
			keep(*output.column);
		}
	}
	for (auto &relation : relations_) {
		for (size_t slot = 0; slot < relation.kept.size(); ++slot) {
			relation.slots[columns_[&relation - relations_.data()][relation.kept[slot]]] = slot;
		}
	}
}

void View::Fail(const std::string &why) const {
	throw ViewError("drev: incremental view '" + name_ + "': " + why);
}

std::vector<std::string> View::Columns() const {
	std::vector<std::string> out;
	for (auto &output : query_.outputs) {
		out.push_back(output.name);
	}
	return out;
}

std::vector<std::string> View::Tables() const {
	std::vector<std::string> out;
	for (auto &relation : query_.relations) {
		out.push_back(relation.table);
	}
	return out;
}

bool View::Reads(const std::string &table) const {
	for (auto &relation : query_.relations) {
		if (AsciiLower(relation.table) == AsciiLower(table)) {
			return true;
		}
	}
	return false;
}

size_t View::RelationOf(const std::string &table) const {
	for (size_t at = 0; at < query_.relations.size(); ++at) {
		if (AsciiLower(query_.relations[at].table) == AsciiLower(table)) {
			return at;
		}
	}
	Fail("it does not read table '" + table + "'");
}

size_t View::Slot(const ColumnRef &ref) const {
	return relations_[ref.relation].slots.at(ref.column);
}

bool View::Holds(const Condition &condition, const std::vector<const Row *> &bound) const {
	auto &row = *bound[condition.column.relation];
	auto &value = row[Slot(condition.column)];
	if (condition.other) {
		auto &other = (*bound[condition.other->relation])[Slot(*condition.other)];
		return CompareValues(value, condition.op, other);
	}
	return CompareLiteral(value, condition.op, condition.value);
}

void View::Index(size_t relation, const Row &row, bool add) {
	auto &state = relations_[relation];
	for (auto &[a, b] : query_.joins) {
		for (auto *ref : {&a, &b}) {
			if (ref->relation != relation) {
				continue;
			}
			size_t slot = Slot(*ref);
			if (!row[slot]) {
				continue; // NULL joins nothing
			}
			auto &rows = state.index[slot][*row[slot]];
			if (add) {
				rows.push_back(&row); // each row is indexed once, when it first arrives
			} else {
				std::erase(rows, &row);
			}
		}
	}
}

std::pair<size_t, double> View::Read(const std::string &table, int op, const Row &values,
                                     const std::optional<std::string> &payload) const {
	if (op != 1 && op != -1) {
		Fail("op must be 1 (a row that now exists) or -1 (a row that no longer does), not " + std::to_string(op));
	}
	size_t relation = RelationOf(table);
	if (values.size() != columns_[relation].size()) {
		Fail("a row of '" + table + "' has " + std::to_string(columns_[relation].size()) + " columns, not " +
		     std::to_string(values.size()));
	}
	double weight = 1;
	switch (semiring_) {
	case Semiring::Boolean:
		break;
	case Semiring::Counting: {
		// 'true' (a row that is there, as the Boolean upkeep hands rows over) counts once
		auto count = !payload || AsciiLower(*payload) == "true" ? std::optional<double>(1) : Number(*payload);
		if (!count || *count < 0 || *count != std::floor(*count)) {
			Fail("the payload of a counting view is a row's count, not '" + payload.value_or("NULL") + "'");
		}
		weight = *count;
		break;
	}
	case Semiring::Tropical:
	case Semiring::Real: {
		auto number = payload ? Number(*payload) : std::nullopt;
		if (!number) {
			Fail("the payload of a " + std::string(semiring_ == Semiring::Tropical ? "tropical" : "real") +
			     " view is a row's weight, a number, not '" + payload.value_or("NULL") + "'");
		}
		weight = *number;
		break;
	}
	}
	return {relation, weight};
}

void View::Check(const std::string &table, int op, const Row &values, const std::optional<std::string> &payload) const {
	Read(table, op, values, payload);
}

void View::Propagate(const std::string &table, int op, const Row &values, const std::optional<std::string> &payload) {
	auto [relation, weight] = Read(table, op, values, payload);
	auto &state = relations_[relation];
	Row row;
	for (auto index : state.kept) {
		row.push_back(values[index]);
	}
	// A row its own table's conditions exclude is in no answer.
	std::vector<const Row *> alone(query_.relations.size(), nullptr);
	alone[relation] = &row;
	for (auto &ref : query_.not_null) {
		if (ref.relation == relation && !row[Slot(ref)]) {
			return;
		}
	}
	for (auto &condition : query_.conditions) {
		bool own = condition.column.relation == relation && (!condition.other || condition.other->relation == relation);
		if (own && !Holds(condition, alone)) {
			return;
		}
	}
	if (op == -1) {
		auto found = state.rows.find(row);
		if (found == state.rows.end() || !found->second.weights.count(weight)) {
			return; // never received: nothing to take back
		}
		Derive(relation, found->first, weight, -1);
		auto &weights = found->second.weights;
		if (--weights[weight] == 0) {
			weights.erase(weight);
		}
		if (weights.empty()) {
			Index(relation, found->first, false);
			state.rows.erase(found);
		}
		return;
	}
	auto [at, added] = state.rows.try_emplace(row);
	if (added) {
		Index(relation, at->first, true);
	}
	Derive(relation, at->first, weight, 1);
	++at->second.weights[weight];
}

void View::Derive(size_t relation, const Row &row, double weight, int64_t sign) {
	size_t count = query_.relations.size();
	std::vector<const Row *> bound(count, nullptr);
	bound[relation] = &row;
	// Conditions between two relations, checked once both are bound.
	auto consistent = [&](size_t joined) {
		for (auto &[a, b] : query_.joins) {
			if ((a.relation == joined && bound[b.relation]) || (b.relation == joined && bound[a.relation])) {
				auto &x = (*bound[a.relation])[Slot(a)], &y = (*bound[b.relation])[Slot(b)];
				if (!x || !y || *x != *y) {
					return false;
				}
			}
		}
		for (auto &ref : query_.not_null) {
			if (ref.relation == joined && !(*bound[joined])[Slot(ref)]) {
				return false;
			}
		}
		for (auto &condition : query_.conditions) {
			bool mentions = condition.column.relation == joined || (condition.other && condition.other->relation == joined);
			bool ready = bound[condition.column.relation] && (!condition.other || bound[condition.other->relation]);
			if (mentions && ready && !Holds(condition, bound)) {
				return false;
			}
		}
		return true;
	};
	// Each relation's weight in the derivation, combined in relation order at
	// the end: the same derivation then has the same value (to the last bit)
	// whichever of its rows arrives or leaves last, so a delete cancels it.
	std::vector<double> weights(count, 1.0);
	weights[relation] = weight;
	std::function<void(int64_t)> extend = [&](int64_t times) {
		// the next relation: one joined to a bound one, read through its index
		std::optional<size_t> next;
		std::optional<std::pair<size_t, std::string>> probe; // slot, value
		for (size_t j = 0; j < count && !probe; ++j) {
			if (bound[j]) {
				continue;
			}
			if (!next) {
				next = j;
			}
			for (auto &[a, b] : query_.joins) {
				const ColumnRef *mine = a.relation == j && bound[b.relation]   ? &a
				                        : b.relation == j && bound[a.relation] ? &b
				                                                               : nullptr;
				if (!mine) {
					continue;
				}
				auto &other = mine == &a ? b : a;
				auto &key = (*bound[other.relation])[Slot(other)];
				if (!key) {
					return; // NULL joins nothing
				}
				next = j;
				probe = std::make_pair(Slot(*mine), *key);
				break;
			}
		}
		if (!next) {
			double value = semiring_ == Semiring::Tropical ? 0.0 : 1.0;
			for (auto w : weights) {
				value = semiring_ == Semiring::Tropical ? value + w : value * w;
			}
			Row answer;
			for (auto &output : query_.outputs) {
				if (output.column) {
					answer.push_back((*bound[output.column->relation])[Slot(*output.column)]);
				} else if (output.constant.kind == Literal::Kind::Null) {
					answer.push_back(std::nullopt);
				} else {
					answer.push_back(output.constant.text);
				}
			}
			auto &entry = answers_[answer];
			int64_t change = sign * times;
			switch (semiring_) {
			case Semiring::Boolean:
				entry.derivations += change;
				break;
			case Semiring::Counting:
				entry.derivations += change * int64_t(value);
				break;
			case Semiring::Real:
				entry.derivations += change;
				entry.sum += double(change) * value;
				break;
			case Semiring::Tropical:
				entry.derivations += change;
				if ((entry.values[value] += change) == 0) {
					entry.values.erase(value);
				}
				break;
			}
			if (entry.derivations == 0 && entry.values.empty()) {
				answers_.erase(answer);
			}
			return;
		}
		size_t j = *next;
		auto visit = [&](const Row &candidate, const Occurrences &occurrences) {
			bound[j] = &candidate;
			if (consistent(j)) {
				for (auto &[w, n] : occurrences.weights) {
					weights[j] = w;
					extend(times * n);
				}
			}
			bound[j] = nullptr;
		};
		auto &state = relations_[j];
		if (probe) {
			auto slot = state.index.find(probe->first);
			if (slot == state.index.end()) {
				return;
			}
			auto rows = slot->second.find(probe->second);
			if (rows == slot->second.end()) {
				return;
			}
			for (auto *candidate : rows->second) {
				visit(*candidate, state.rows.at(*candidate));
			}
			return;
		}
		for (auto &[candidate, occurrences] : state.rows) {
			visit(candidate, occurrences);
		}
	};
	extend(1);
}

std::unique_ptr<IncrementalView> View::Clone() const {
	auto copy = std::make_unique<View>(name_, query_, semiring_, columns_);
	for (size_t relation = 0; relation < relations_.size(); ++relation) {
		// the indexes point into each copy's own rows
		copy->relations_[relation].rows = relations_[relation].rows;
		for (auto &[row, occurrences] : copy->relations_[relation].rows) {
			copy->Index(relation, row, true);
		}
	}
	copy->answers_ = answers_;
	return copy;
}

std::vector<std::pair<Row, std::string>> View::Rows() const {
	std::vector<std::pair<Row, std::string>> out;
	for (auto &[row, answer] : answers_) {
		std::string payload;
		switch (semiring_) {
		case Semiring::Boolean:
			if (answer.derivations <= 0) {
				continue;
			}
			payload = "true";
			break;
		case Semiring::Counting:
			if (answer.derivations <= 0) {
				continue;
			}
			payload = query_.distinct ? "1" : std::to_string(answer.derivations);
			break;
		case Semiring::Real:
			if (answer.derivations <= 0) {
				continue;
			}
			payload = NumberText(answer.sum);
			break;
		case Semiring::Tropical:
			if (answer.values.empty()) {
				continue;
			}
			payload = NumberText(answer.values.begin()->first);
			break;
		}
		out.emplace_back(row, payload);
	}
	return out;
}

} // namespace drev::ivm
