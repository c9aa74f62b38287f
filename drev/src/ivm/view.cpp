// An incremental view over a join of tables. See view.hpp.
#include "ivm/view.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "common/sql_text.hpp"
#include "ivm/values.hpp"

namespace drev::ivm {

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

size_t View::KeyHash::operator()(const Key &key) const {
	uint64_t hash = 0x9E3779B97F4A7C15ull;
	for (char32_t id : key) {
		hash = (hash ^ uint64_t(id)) * 0xFF51AFD7ED558CCDull;
		hash ^= hash >> 32;
	}
	return size_t(hash);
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
		auto &relation = relations_[ref.relation];
		size_t index = size_t(at - columns.begin());
		if (!relation.slots.count(ref.column)) {
			relation.slots[ref.column] = relation.kept.size();
			relation.kept.push_back(index);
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
		relation.index.resize(relation.kept.size());
		relation.joined.assign(relation.kept.size(), false);
	}
	for (auto &[a, b] : query_.joins) {
		relations_[a.relation].joined[Slot(a)] = true;
		relations_[b.relation].joined[Slot(b)] = true;
	}
	for (auto &output : query_.outputs) {
		Output out;
		if (output.column) {
			out.column = true;
			out.relation = output.column->relation;
			out.slot = Slot(*output.column);
		} else if (output.constant.kind != Literal::Kind::Null) {
			out.constant = Intern(output.constant.text);
		}
		outputs_.push_back(out);
	}
	Plan();
}

void View::Plan() {
	size_t count = query_.relations.size();
	plans_.resize(count);
	for (size_t first = 0; first < count; ++first) {
		std::vector<bool> bound(count, false);
		bound[first] = true;
		auto &plan = plans_[first];
		Step start;
		start.relation = first;
		plan.push_back(start);
		for (size_t placed = 1; placed < count; ++placed) {
			// the next relation: the first joined to a bound one, else the first unbound
			std::optional<size_t> next, probe_join;
			for (size_t j = 0; j < count && !probe_join; ++j) {
				if (bound[j]) {
					continue;
				}
				if (!next) {
					next = j;
				}
				for (size_t q = 0; q < query_.joins.size(); ++q) {
					auto &[a, b] = query_.joins[q];
					if ((a.relation == j && bound[b.relation]) || (b.relation == j && bound[a.relation])) {
						next = j;
						probe_join = q;
						break;
					}
				}
			}
			Step step;
			step.relation = *next;
			if (probe_join) {
				auto &[a, b] = query_.joins[*probe_join];
				step.probe = std::make_pair(Slot(a.relation == *next ? a : b), *probe_join);
			}
			for (size_t q = 0; q < query_.joins.size(); ++q) {
				auto &[a, b] = query_.joins[q];
				bool links = (a.relation == *next && bound[b.relation]) || (b.relation == *next && bound[a.relation]);
				if (links && (!probe_join || q != *probe_join)) {
					step.equalities.push_back(q);
				}
			}
			bound[*next] = true;
			plan.push_back(step);
		}
		// Conditions across relations, checked at the step that binds the last
		// relation they read (a relation's own ones and NOT NULLs are checked
		// when its rows arrive).
		std::vector<size_t> position(count);
		for (size_t at = 0; at < plan.size(); ++at) {
			position[plan[at].relation] = at;
		}
		for (size_t c = 0; c < query_.conditions.size(); ++c) {
			auto &condition = query_.conditions[c];
			if (!condition.other || condition.other->relation == condition.column.relation) {
				continue; // one relation's own: every row held passes it
			}
			size_t at = std::max(position[condition.column.relation], position[condition.other->relation]);
			plan[at].conditions.push_back(c);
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
		if (query_.relations[at].table == table || AsciiLower(query_.relations[at].table) == AsciiLower(table)) {
			return at;
		}
	}
	Fail("it does not read table '" + table + "'");
}

size_t View::Slot(const ColumnRef &ref) const {
	return relations_[ref.relation].slots.at(ref.column);
}

uint32_t View::Intern(ValueView value) {
	if (!value) {
		return 0;
	}
	if (auto inline_id = InlineId(*value)) {
		return *inline_id;
	}
	if (auto found = ids_.find(*value); found != ids_.end()) {
		return found->second;
	}
	auto at = ids_.emplace(std::string(*value), uint32_t(texts_.size() + 1)).first;
	texts_.push_back(&at->first);
	return at->second;
}

std::optional<uint32_t> View::InlineId(std::string_view text) {
	// digits only, no leading zero but for "0" itself, below 2^31
	if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) {
		return std::nullopt;
	}
	uint64_t value = 0;
	for (char c : text) {
		if (c < '0' || c > '9') {
			return std::nullopt;
		}
		value = value * 10 + uint64_t(c - '0');
	}
	if (value >= kInlineInteger) {
		return std::nullopt;
	}
	return uint32_t(value) | kInlineInteger;
}

Value View::ValueOf(uint32_t id) const {
	return id ? Value(Text(id)) : std::nullopt;
}

std::pair<size_t, double> View::Read(const std::string &table, int op, size_t width,
                                     const std::optional<std::string> &payload) const {
	if (op != 1 && op != -1) {
		Fail("op must be 1 (a row that now exists) or -1 (a row that no longer does), not " + std::to_string(op));
	}
	size_t relation = RelationOf(table);
	if (width != columns_[relation].size()) {
		Fail("a row of '" + table + "' has " + std::to_string(columns_[relation].size()) + " columns, not " +
		     std::to_string(width));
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

void View::Check(const std::string &table, int op, size_t width, const std::optional<std::string> &payload) const {
	Read(table, op, width, payload);
}

template <class Values>
bool View::PassesOwn(size_t relation, const Values &values) const {
	auto value = [&](const ColumnRef &ref) -> ValueView { return values[relations_[relation].kept[Slot(ref)]]; };
	for (auto &ref : query_.not_null) {
		if (ref.relation == relation && !value(ref)) {
			return false;
		}
	}
	for (auto &condition : query_.conditions) {
		if (condition.column.relation != relation) {
			continue;
		}
		if (condition.other) {
			if (condition.other->relation == relation &&
			    !CompareValues(value(condition.column), condition.op, value(*condition.other))) {
				return false;
			}
		} else if (!CompareLiteral(value(condition.column), condition.op, condition.value)) {
			return false;
		}
	}
	return true;
}

template <class Values>
std::pair<View::Held *, View::Bag::iterator> View::Find(size_t relation, const Values &values, double weight) {
	auto &state = relations_[relation];
	Key key;
	key.reserve(state.kept.size());
	for (auto index : state.kept) {
		auto &value = values[index];
		if (!value) {
			key.push_back(0);
			continue;
		}
		if (auto inline_id = InlineId(*value)) {
			key.push_back(*inline_id);
			continue;
		}
		auto id = ids_.find(std::string_view(*value));
		if (id == ids_.end()) {
			return {nullptr, {}}; // a value never seen: a row never received
		}
		key.push_back(id->second);
	}
	auto found = state.rows.find(key);
	if (found == state.rows.end()) {
		return {nullptr, {}};
	}
	auto &bag = found->second.bag;
	auto at = std::find_if(bag.begin(), bag.end(), [&](auto &entry) { return entry.first == weight; });
	if (at == bag.end()) {
		return {nullptr, {}};
	}
	return {&*found, at};
}

bool View::Has(const std::string &table, const Row &values, const std::optional<std::string> &payload) const {
	try {
		auto [relation, weight] = Read(table, -1, values.size(), payload);
		if (!PassesOwn(relation, values)) {
			return false;
		}
		return const_cast<View *>(this)->Find(relation, values, weight).first != nullptr;
	} catch (const ViewError &) {
		return false;
	}
}

void View::Propagate(const std::string &table, int op, const Row &values, const std::optional<std::string> &payload) {
	auto [relation, weight] = Read(table, op, values.size(), payload);
	Take(relation, op, values, weight);
}

void View::PropagateBatch(const std::string &table, int op, const std::vector<RowView> &rows,
                          const std::optional<std::string> &payload) {
	if (rows.empty()) {
		return;
	}
	auto [relation, weight] = Read(table, op, rows.front().size(), payload);
	for (auto &row : rows) {
		if (row.size() != rows.front().size()) {
			Read(table, op, row.size(), payload); // refuses its width, before any row is taken
		}
	}
	for (auto &row : rows) {
		Take(relation, op, row, weight);
	}
}

template <class Values>
void View::Take(size_t relation, int op, const Values &values, double weight) {
	// A row its own table's conditions exclude is in no answer.
	if (!PassesOwn(relation, values)) {
		return;
	}
	auto &state = relations_[relation];
	if (op == -1) {
		auto [held, entry] = Find(relation, values, weight);
		if (!held) {
			return; // never received: nothing to take back
		}
		Derive(relation, *held, weight, -1);
		if (--entry->second == 0) {
			held->second.bag.erase(entry);
		}
		if (held->second.bag.empty()) {
			Index(relation, *held, false);
			Key key = held->first; // not a reference into the node erased
			state.rows.erase(key);
		}
		return;
	}
	Key key;
	key.reserve(state.kept.size());
	for (auto index : state.kept) {
		key.push_back(Intern(values[index]));
	}
	auto [at, added] = state.rows.try_emplace(std::move(key));
	if (added) {
		at->second.at.resize(state.kept.size());
		Index(relation, *at, true);
	}
	Derive(relation, *at, weight, 1);
	auto &bag = at->second.bag;
	auto entry = std::find_if(bag.begin(), bag.end(), [&](auto &held) { return held.first == weight; });
	if (entry == bag.end()) {
		bag.emplace_back(weight, 1);
	} else {
		++entry->second;
	}
}

void View::Index(size_t relation, Held &held, bool add) {
	auto &state = relations_[relation];
	for (size_t slot = 0; slot < state.kept.size(); ++slot) {
		uint32_t id = held.first[slot];
		if (!state.joined[slot] || id == 0) {
			continue; // NULL joins nothing
		}
		auto &rows = state.index[slot][id];
		if (add) {
			held.second.at[slot] = char32_t(rows.size());
			rows.push_back(&held); // each row is indexed once, when it first arrives
			continue;
		}
		// the last row of the list takes this one's place
		auto place = size_t(held.second.at[slot]);
		Held *last = rows.back();
		rows[place] = last;
		last->second.at[slot] = char32_t(place);
		rows.pop_back();
		if (rows.empty()) {
			state.index[slot].erase(id);
		}
	}
}

bool View::Satisfies(const Condition &condition, const std::vector<const Key *> &bound) const {
	uint32_t a = (*bound[condition.column.relation])[Slot(condition.column)];
	uint32_t b = (*bound[condition.other->relation])[Slot(*condition.other)];
	if (!a || !b) {
		return false; // NULL satisfies no comparison
	}
	return CompareValues(Text(a), condition.op, Text(b));
}

void View::Derive(size_t relation, const Held &held, double weight, int64_t sign) {
	size_t count = query_.relations.size();
	bound_.assign(count, nullptr);
	bound_[relation] = &held.first;
	// Each relation's weight in the derivation, combined in relation order at
	// the end: the same derivation then has the same value (to the last bit)
	// whichever of its rows arrives or leaves last, so a delete cancels it.
	weights_.assign(count, 1.0);
	weights_[relation] = weight;
	Extend(plans_[relation], 1, bound_, weights_, sign);
}

void View::Extend(const std::vector<Step> &plan, size_t at, std::vector<const Key *> &bound,
                  std::vector<double> &weights, int64_t times) {
	if (at == plan.size()) {
		Count(bound, weights, times);
		return;
	}
	auto &step = plan[at];
	size_t j = step.relation;
	auto visit = [&](const Held &candidate) {
		bound[j] = &candidate.first;
		bool consistent = true;
		for (auto q : step.equalities) {
			auto &[a, b] = query_.joins[q];
			uint32_t x = (*bound[a.relation])[Slot(a)], y = (*bound[b.relation])[Slot(b)];
			if (x == 0 || x != y) {
				consistent = false;
				break;
			}
		}
		for (size_t c = 0; consistent && c < step.conditions.size(); ++c) {
			consistent = Satisfies(query_.conditions[step.conditions[c]], bound);
		}
		if (consistent) {
			for (auto &[w, n] : candidate.second.bag) {
				weights[j] = w;
				Extend(plan, at + 1, bound, weights, times * n);
			}
		}
		bound[j] = nullptr;
	};
	auto &state = relations_[j];
	if (step.probe) {
		auto &[slot, join] = *step.probe;
		auto &[a, b] = query_.joins[join];
		auto &other = a.relation == j ? b : a;
		uint32_t id = (*bound[other.relation])[Slot(other)];
		if (id == 0) {
			return; // NULL joins nothing
		}
		auto rows = state.index[slot].find(id);
		if (rows == state.index[slot].end()) {
			return;
		}
		for (auto *candidate : rows->second) {
			visit(*candidate);
		}
		return;
	}
	for (auto &candidate : state.rows) {
		visit(candidate);
	}
}

void View::Count(const std::vector<const Key *> &bound, const std::vector<double> &weights, int64_t change) {
	double value = semiring_ == Semiring::Tropical ? 0.0 : 1.0;
	for (auto w : weights) {
		value = semiring_ == Semiring::Tropical ? value + w : value * w;
	}
	Key answer;
	answer.reserve(outputs_.size());
	for (auto &output : outputs_) {
		answer.push_back(output.column ? (*bound[output.relation])[output.slot] : output.constant);
	}
	auto &entry = answers_[answer];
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
}

std::unique_ptr<IncrementalView> View::Clone() const {
	auto copy = std::make_unique<View>(name_, query_, semiring_, columns_);
	copy->ids_ = ids_;
	copy->texts_.assign(texts_.size(), nullptr);
	for (auto &[text, id] : copy->ids_) {
		copy->texts_[id - 1] = &text;
	}
	for (size_t relation = 0; relation < relations_.size(); ++relation) {
		// the indexes point into each copy's own rows
		copy->relations_[relation].rows = relations_[relation].rows;
		for (auto &held : copy->relations_[relation].rows) {
			copy->Index(relation, held, true);
		}
	}
	copy->answers_ = answers_;
	return copy;
}

std::vector<std::pair<Row, std::string>> View::Rows() const {
	std::vector<std::pair<Row, std::string>> out;
	out.reserve(answers_.size());
	for (auto &[key, answer] : answers_) {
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
		Row row;
		row.reserve(key.size());
		for (char32_t id : key) {
			row.push_back(ValueOf(uint32_t(id)));
		}
		out.emplace_back(std::move(row), std::move(payload));
	}
	return out;
}

} // namespace drev::ivm
