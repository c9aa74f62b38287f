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
		relation.rows = KeyTable(relation.kept.size());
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
	answers_ = KeyTable(outputs_.size());
	for (auto &[a, b] : query_.joins) {
		join_slots_.push_back({Slot(a), Slot(b)});
	}
	for (auto &condition : query_.conditions) {
		condition_slots_.push_back({Slot(condition.column), condition.other ? Slot(*condition.other) : 0});
	}
	for (auto &ref : query_.not_null) {
		not_null_slots_.push_back(Slot(ref));
		relations_[ref.relation].checked = true;
	}
	for (auto &condition : query_.conditions) {
		relations_[condition.column.relation].checked = true;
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
	bound_.assign(count, kNone);
	weights_.assign(count, 1.0);
	probes_only_.assign(count, false);
	for (size_t first = 0; first < count; ++first) {
		auto &plan = plans_[first];
		probes_only_[first] = std::all_of(plan.begin() + 1, plan.end(), [](const Step &step) {
			return step.probe && step.equalities.empty() && step.conditions.empty();
		});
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

std::optional<std::vector<std::string>> View::ColumnsRead(const std::string &table) const {
	auto places = PlacesRead(table);
	if (!places) {
		return std::nullopt;
	}
	auto &columns = columns_[RelationOf(table)];
	std::vector<std::string> read;
	for (auto index : places->read) {
		read.push_back(columns[index]);
	}
	return read;
}

std::optional<IncrementalView::Places> View::PlacesRead(const std::string &table) const {
	if (!Reads(table)) {
		return std::nullopt;
	}
	size_t relation = RelationOf(table);
	auto &state = relations_[relation];
	// Integers alone make a row's key (KeyOf) when no condition reads the
	// row's texts and the key is short enough to be made ahead (PropagateBatch).
	Places places {columns_[relation].size(), state.kept, !state.checked && state.kept.size() <= kKnownWidth};
	std::sort(places.read.begin(), places.read.end());
	return places;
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
	if (!relations_[relation].checked) {
		return true;
	}
	auto &kept = relations_[relation].kept;
	for (size_t n = 0; n < query_.not_null.size(); ++n) {
		if (query_.not_null[n].relation == relation && !values[kept[not_null_slots_[n]]]) {
			return false;
		}
	}
	for (size_t c = 0; c < query_.conditions.size(); ++c) {
		auto &condition = query_.conditions[c];
		if (condition.column.relation != relation) {
			continue;
		}
		ValueView value = values[kept[condition_slots_[c].first]];
		if (condition.other) {
			if (condition.other->relation == relation &&
			    !CompareValues(value, condition.op, values[kept[condition_slots_[c].second]])) {
				return false;
			}
		} else if (!CompareLiteral(value, condition.op, condition.value)) {
			return false;
		}
	}
	return true;
}

template <class Values>
uint32_t View::Find(size_t relation, const Values &values, double weight, const Known &known) {
	auto &state = relations_[relation];
	if (known.key) {
		uint32_t row = state.rows.Holds(known.hint, known.key) ? known.hint : state.rows.Find(known.key, known.hash);
		return row != kNone && HasPayload(state, row, weight) ? row : kNone;
	}
	key_.clear();
	for (auto index : state.kept) {
		auto &value = values[index];
		if (!value) {
			key_.push_back(0);
			continue;
		}
		if (auto inline_id = InlineId(*value)) {
			key_.push_back(*inline_id);
			continue;
		}
		auto id = ids_.find(std::string_view(*value));
		if (id == ids_.end()) {
			return kNone; // a value never seen: a row never received
		}
		key_.push_back(id->second);
	}
	uint32_t row = state.rows.Find(key_.data());
	return row != kNone && HasPayload(state, row, weight) ? row : kNone;
}

bool View::HasPayload(const Relation &state, uint32_t row, double weight) const {
	if (state.held[row].weight == weight) {
		return true;
	}
	auto more = state.more.find(row);
	return more != state.more.end() && std::any_of(more->second.begin(), more->second.end(),
	                                               [&](auto &entry) { return entry.first == weight; });
}

bool View::Has(const std::string &table, const Row &values, const std::optional<std::string> &payload) const {
	try {
		auto [relation, weight] = Read(table, -1, values.size(), payload);
		if (!PassesOwn(relation, values)) {
			return false;
		}
		return const_cast<View *>(this)->Find(relation, values, weight) != kNone;
	} catch (const ViewError &) {
		return false;
	}
}

void View::Propagate(const std::string &table, int op, const Row &values, const std::optional<std::string> &payload) {
	auto [relation, weight] = Read(table, op, values.size(), payload);
	Probing probing(*this, relation);
	Take(relation, op, values, weight);
	FlushTally();
}

inline bool View::IntegerKeyOf(size_t relation, const uint32_t *small, uint32_t *key) const {
	auto &kept = relations_[relation].kept;
	for (size_t slot = 0; slot < kept.size(); ++slot) {
		uint32_t value = small[kept[slot]];
		key[slot] = value == 0 ? 0 : (value - 1) | kInlineInteger;
	}
	return true;
}

void View::PropagateBatch(const std::string &table, int op, const FlatRows &rows,
                          const std::optional<std::string> &payload, std::vector<char> *changed) {
	if (rows.empty()) {
		return;
	}
	auto [relation, weight] = Read(table, op, rows.width, payload);
	Probing probing(*this, relation);
	// A large table's slots and rows lie far apart in memory, and waiting for
	// each in turn is most of a row's cost; so the batch's rows are looked
	// up ahead of their turns, in two stages: a row's slot is asked for
	// 2 * kAhead rows ahead, and kAhead rows ahead what the slot points at
	// (the held row's key, payload and count), which by then has come. The
	// keys and hashes made for that are kept for the rows' turns.
	constexpr size_t kAhead = 8, kRing = 2 * kAhead + 1;
	auto &state = relations_[relation];
	size_t width = state.kept.size();
	uint32_t keys[kRing * kKnownWidth];
	uint64_t hashes[kRing];
	uint32_t hints[kRing]; // what near found: most likely the row's index
	bool known[kRing] = {};
	bool ring = width <= kKnownWidth;
	if (rows.integers_only && (!ring || state.checked)) {
		throw std::logic_error("drev: rows of integers only for a table whose rows' texts are read");
	}
	auto small_of = [&](size_t at) -> const uint32_t * {
		return rows.small.empty() ? nullptr : rows.small.data() + at * rows.width;
	};
	auto ask = [&](size_t at) {
		size_t here = at % kRing;
		if (!ring) {
			key_.resize(width); // too wide to keep: asked for only
		}
		uint32_t *key = ring ? keys + here * width : key_.data();
		known[here] = false;
		hints[here] = kNone;
		if (rows.integers_only ? IntegerKeyOf(relation, small_of(at), key)
		                       : KeyOf(relation, rows.Row(at), small_of(at), key)) {
			hashes[here] = state.rows.Hash(key);
			state.rows.Prefetch(hashes[here]);
			known[here] = ring;
		}
	};
	auto near = [&](size_t at) {
		size_t here = at % kRing;
		if (!known[here]) {
			return;
		}
		uint32_t held = state.rows.Likely(keys + here * width, hashes[here]);
		hints[here] = held;
		if (held != kNone && held < state.held.size()) {
			state.rows.PrefetchKey(held);
			__builtin_prefetch(state.held.data() + held);
		}
	};
	for (size_t at = 0; at < std::min(2 * kAhead, rows.count); ++at) {
		ask(at);
	}
	for (size_t at = 0; at < std::min(kAhead, rows.count); ++at) {
		near(at);
	}
	for (size_t at = 0; at < rows.count; ++at) {
		if (at + 2 * kAhead < rows.count) {
			ask(at + 2 * kAhead);
		}
		if (at + kAhead < rows.count) {
			near(at + kAhead);
		}
		size_t here = at % kRing;
		Known known_key;
		if (known[here]) {
			known_key = {keys + here * width, hashes[here], hints[here]};
		}
		// rows of integers only have no texts: their keys are always known, and
		// their relation's own conditions read none
		const ValueView *values = rows.integers_only ? nullptr : rows.Row(at);
		if (changed) {
			changed->push_back(op == 1 ||
			                   (PassesOwn(relation, values) && Find(relation, values, weight, known_key) != kNone));
		}
		Take(relation, op, values, weight, known_key);
	}
	FlushTally();
}

bool View::KeyOf(size_t relation, const ValueView *values, const uint32_t *small, uint32_t *key) const {
	auto &state = relations_[relation];
	for (size_t slot = 0; slot < state.kept.size(); ++slot) {
		if (small && small[state.kept[slot]] != 0) {
			key[slot] = (small[state.kept[slot]] - 1) | kInlineInteger;
			continue;
		}
		auto &value = values[state.kept[slot]];
		auto inline_id = value ? InlineId(*value) : std::optional<uint32_t>(0);
		if (!inline_id) {
			return false; // a text: its id is a lookup of its own
		}
		key[slot] = *inline_id;
	}
	return true;
}

template <class Values>
void View::Take(size_t relation, int op, const Values &values, double weight, const Known &known) {
	// A row its own table's conditions exclude is in no answer (most tables
	// have none: asked here, that costs no call per row).
	auto &state = relations_[relation];
	if (state.checked && !PassesOwn(relation, values)) {
		return;
	}
	if (op == -1) {
		uint32_t row = Find(relation, values, weight, known);
		if (row == kNone) {
			return; // never received: nothing to take back
		}
		Derive(relation, row, weight, -1);
		if (state.held[row].weight == weight) {
			if (--state.held[row].times > 0) {
				return;
			}
			auto more = state.more.find(row);
			if (more != state.more.end()) {
				// another payload of the row takes the first place
				std::tie(state.held[row].weight, state.held[row].times) = more->second.back();
				more->second.pop_back();
				if (more->second.empty()) {
					state.more.erase(more);
				}
				return;
			}
			Index(state, row, false);
			state.rows.Erase(row);
			return;
		}
		auto more = state.more.find(row);
		auto entry = std::find_if(more->second.begin(), more->second.end(),
		                          [&](auto &held) { return held.first == weight; });
		if (--entry->second == 0) {
			more->second.erase(entry);
			if (more->second.empty()) {
				state.more.erase(more);
			}
		}
		return;
	}
	bool added = false;
	uint32_t row;
	if (known.key) {
		// inline ids only: nothing to intern
		row = state.rows.Holds(known.hint, known.key) ? known.hint : state.rows.Insert(known.key, known.hash, added);
	} else {
		key_.clear();
		for (auto index : state.kept) {
			key_.push_back(Intern(values[index]));
		}
		row = state.rows.Insert(key_.data(), added);
	}
	if (added) {
		if (state.held.size() < state.rows.End()) {
			state.held.resize(state.rows.End());
		}
		state.held[row].weight = weight;
		state.held[row].times = 0;
		Index(state, row, true);
	}
	Derive(relation, row, weight, 1);
	if (state.held[row].weight == weight) {
		++state.held[row].times;
		return;
	}
	auto &bag = state.more[row];
	auto entry = std::find_if(bag.begin(), bag.end(), [&](auto &held) { return held.first == weight; });
	if (entry == bag.end()) {
		bag.emplace_back(weight, 1);
	} else {
		++entry->second;
	}
}

void View::Index(Relation &state, uint32_t row, bool add) {
	const uint32_t *key = state.rows.Key(row);
	for (size_t slot = 0; slot < state.kept.size(); ++slot) {
		uint32_t id = key[slot];
		if (!state.joined[slot] || id == 0) {
			continue; // NULL joins nothing
		}
		if (add) {
			state.index[slot].Link(id, row, state.rows.End());
		} else {
			state.index[slot].Unlink(id, row);
		}
	}
}

bool View::Chains::Cover(uint32_t n) {
	// within bounds: at most four entries per value held, and a little more
	size_t held = dense_held + values.Size();
	if (size_t(n) >= std::max<size_t>(1024, 4 * (held + 1))) {
		return false;
	}
	size_t size = std::max<size_t>({size_t(n) + 1, dense.size() * 2, 64});
	size = std::min(size, std::max<size_t>(1024, 4 * (held + 1)));
	dense.resize(size, kNone);
	// the hashed integers now covered move into the array
	for (uint32_t value = 0; value < values.End(); ++value) {
		if (!values.Held(value)) {
			continue;
		}
		uint32_t id = values.Key(value)[0];
		if ((id & kInlineInteger) && (id & ~kInlineInteger) < dense.size()) {
			dense[id & ~kInlineInteger] = head[value];
			++dense_held;
			values.Erase(value);
		}
	}
	return true;
}

uint32_t *View::Chains::HeadOf(uint32_t id, bool add) {
	if (id & kInlineInteger) {
		uint32_t n = id & ~kInlineInteger;
		if (n < dense.size() || (add && Cover(n))) {
			return &dense[n];
		}
	}
	if (!add) {
		uint32_t value = values.Find(&id);
		return value == kNone ? nullptr : &head[value];
	}
	bool added = false;
	uint32_t value = values.Insert(&id, added);
	if (head.size() < values.End()) {
		head.resize(values.End(), kNone);
	}
	if (added) {
		head[value] = kNone;
	}
	return &head[value];
}

void View::Chains::Link(uint32_t id, uint32_t row, size_t rows) {
	uint32_t *first = HeadOf(id, true);
	if (next.size() < rows) {
		next.resize(rows, kNone);
		prev.resize(rows, kNone);
	}
	bool dense_head = (id & kInlineInteger) && (id & ~kInlineInteger) < dense.size();
	if (dense_head && *first == kNone) {
		++dense_held;
	}
	next[row] = *first;
	prev[row] = kNone;
	if (*first != kNone) {
		prev[*first] = row;
	}
	*first = row;
}

void View::Chains::Unlink(uint32_t id, uint32_t row) {
	uint32_t before = prev[row], after = next[row];
	if (before != kNone) {
		next[before] = after;
	}
	if (after != kNone) {
		prev[after] = before;
	}
	if (before != kNone) {
		return;
	}
	if ((id & kInlineInteger) && (id & ~kInlineInteger) < dense.size()) {
		dense[id & ~kInlineInteger] = after;
		if (after == kNone) {
			--dense_held;
		}
		return;
	}
	uint32_t value = values.Find(&id);
	head[value] = after;
	if (after == kNone) {
		values.Erase(value);
	}
}

bool View::Satisfies(size_t c) const {
	auto &condition = query_.conditions[c];
	uint32_t a = BoundId(condition.column.relation, condition_slots_[c].first);
	uint32_t b = BoundId(condition.other->relation, condition_slots_[c].second);
	if (!a || !b) {
		return false; // NULL satisfies no comparison
	}
	return CompareValues(Text(a), condition.op, Text(b));
}

void View::Derive(size_t relation, uint32_t row, double weight, int64_t sign) {
	// The scratch is sized once (see Plan): every relation a derivation
	// reads is bound, and its weight set, before it is read, so nothing is
	// cleared per row.
	bound_[relation] = row;
	// Each relation's weight in the derivation, combined in relation order at
	// the end: the same derivation then has the same value (to the last bit)
	// whichever of its rows arrives or leaves last, so a delete cancels it.
	weights_[relation] = weight;
	if (prepared_ && probing_ == relation) {
		ExtendByPrepared(relation, row, weight, sign);
		return;
	}
	Extend(plans_[relation], 1, sign);
}

View::Probing::Probing(View &view, size_t relation) : view_(view) {
	auto &plan = view.plans_[relation];
	if (!view.probes_only_[relation] || plan.size() > kProbedSteps) {
		return;
	}
	auto &steps = view.probe_steps_;
	steps.assign(plan.size(), {});
	for (size_t at = 1; at < plan.size(); ++at) {
		auto &step = plan[at];
		auto &state = view.relations_[step.relation];
		auto &[slot, join] = *step.probe;
		auto &[a, b] = view.query_.joins[join];
		bool here_first = a.relation == step.relation;
		size_t from = here_first ? b.relation : a.relation;
		auto &chains = state.index[slot];
		auto &out = steps[at];
		out.relation = step.relation;
		out.chains = &chains;
		out.dense = chains.dense.data();
		out.dense_size = chains.dense.size();
		out.next = chains.next.data();
		out.held = state.held.data();
		out.keys = state.rows.Key(0);
		out.width = state.rows.Width();
		out.from = size_t(std::find_if(plan.begin(), plan.end(), [&](const Step &s) { return s.relation == from; }) -
		                  plan.begin());
		out.from_slot = here_first ? view.join_slots_[join].second : view.join_slots_[join].first;
	}
	auto &outputs = view.probe_outputs_;
	outputs.assign(view.outputs_.size(), {});
	for (size_t at = 0; at < view.outputs_.size(); ++at) {
		auto &output = view.outputs_[at];
		if (output.column) {
			outputs[at].step = size_t(std::find_if(plan.begin(), plan.end(), [&](const Step &s) {
				                          return s.relation == output.relation;
			                          }) - plan.begin());
			outputs[at].slot = output.slot;
		} else {
			outputs[at].constant = output.constant;
		}
	}
	view.probing_ = relation;
	// The other relations keep their rows while this one's come, so whether
	// any holds a row with several payloads (which the prepared walk does not
	// read) is asked once here, not at every row.
	view.prepared_ = std::all_of(plan.begin() + 1, plan.end(),
	                             [&](const Step &step) { return view.relations_[step.relation].more.empty(); });
	auto &tally = view.tally_;
	bool tallied = view.semiring_ == Semiring::Counting || view.semiring_ == Semiring::Boolean;
	size_t columns = outputs.size();
	if (tallied && (columns == 1 || columns == 2)) {
		size_t cells = columns == 1 ? Tally::kSide : size_t(Tally::kSide) * Tally::kSide;
		if (tally.change.size() < cells) {
			tally.change.assign(cells, 0);
		}
		tally.columns = columns;
	}
}

View::Probing::~Probing() {
	view_.probing_ = kNoRelation;
	view_.prepared_ = false;
	// A batch cut short by an error leaves no sums for the next one.
	auto &tally = view_.tally_;
	for (auto cell : tally.touched) {
		tally.change[cell] = 0;
	}
	tally.touched.clear();
	tally.columns = 0;
}

void View::FlushTally() {
	auto &tally = tally_;
	uint32_t key[2];
	for (size_t at = 0; at < tally.touched.size(); ++at) {
		uint32_t cell = tally.touched[at];
		int64_t change = tally.change[cell];
		if (change == 0) {
			continue; // cancelled within the batch
		}
		if (tally.columns == 1) {
			key[0] = TallyId(cell);
		} else {
			key[0] = TallyId(cell / Tally::kSide);
			key[1] = TallyId(cell % Tally::kSide);
		}
		// a counting view's change is already weighted by the derivation's count
		tally.change[cell] = 0; // before the answer takes it: a cell touched twice is taken once
		CountAnswer(key, change, 1.0);
	}
	tally.touched.clear();
}

void View::ExtendByPrepared(size_t relation, uint32_t row, double weight, int64_t sign) {
	// Extend without its recursion, for a plan whose steps each read one
	// join's chain and check nothing else: a loop over the chains, the
	// candidate of each step, its row's key and its derivations'
	// multiplicity kept by step. The chains, weights, counts and keys are
	// read from the arrays Probing took, not through the relations.
	auto &steps = probe_steps_;
	size_t last = steps.size() - 1;
	const uint32_t *key[kProbedSteps];
	uint32_t candidate[kProbedSteps];
	int64_t times[kProbedSteps];
	double product[kProbedSteps];
	key[0] = relations_[relation].rows.Key(row);
	times[0] = sign;
	product[0] = weight;
	bool carried = semiring_ == Semiring::Counting || semiring_ == Semiring::Boolean;
	auto first_of = [&](size_t at) {
		auto &step = steps[at];
		uint32_t id = key[step.from][step.from_slot];
		if (id == 0) {
			return kNone; // NULL joins nothing
		}
		uint32_t n = id & ~kInlineInteger;
		return (id & kInlineInteger) && n < step.dense_size ? step.dense[n] : step.chains->First(id);
	};
	uint32_t local[8];
	uint32_t *answer = local;
	if (probe_outputs_.size() > 8) {
		answer_key_.resize(probe_outputs_.size());
		answer = answer_key_.data();
	}
	auto count = [&](int64_t change, double value) {
		for (size_t at = 0; at < probe_outputs_.size(); ++at) {
			auto &output = probe_outputs_[at];
			answer[at] = output.step == kNoRelation ? output.constant : key[output.step][output.slot];
		}
		if (tally_.columns) {
			uint32_t cell = TallyCode(answer[0]);
			bool fits = cell < Tally::kSide;
			if (fits && tally_.columns == 2) {
				uint32_t second = TallyCode(answer[1]);
				fits = second < Tally::kSide;
				cell = cell * Tally::kSide + second;
			}
			if (fits) {
				int64_t &sum = tally_.change[cell];
				if (sum == 0) {
					tally_.touched.push_back(cell);
				}
				sum += semiring_ == Semiring::Counting ? change * int64_t(value) : change;
				return;
			}
		}
		CountAnswer(answer, change, value);
	};
	if (last == 0) {
		count(sign, carried ? weight : Combined());
		return;
	}
	// Most often each step finds one row (the join reads a key of its
	// table): walked straight, with none of the backtracking below, which
	// takes over at the first step whose chain holds more.
	size_t at = 1;
	for (; at <= last; ++at) {
		auto &step = steps[at];
		uint32_t held = first_of(at);
		if (held == kNone) {
			return; // no partner for the rows bound so far: no derivation
		}
		candidate[at] = held;
		if (step.next[held] != kNone) {
			break;
		}
		key[at] = step.keys + size_t(held) * step.width;
		if (!carried) {
			weights_[step.relation] = step.held[held].weight;
		}
		product[at] = product[at - 1] * step.held[held].weight;
		times[at] = times[at - 1] * step.held[held].times;
	}
	if (at > last) {
		count(times[last], carried ? product[last] : Combined());
		return;
	}
	while (true) {
		if (candidate[at] == kNone) {
			if (--at == 0) {
				return;
			}
			candidate[at] = steps[at].next[candidate[at]];
			continue;
		}
		auto &step = steps[at];
		uint32_t held = candidate[at];
		key[at] = step.keys + size_t(held) * step.width;
		if (!carried) {
			weights_[step.relation] = step.held[held].weight;
		}
		product[at] = product[at - 1] * step.held[held].weight;
		times[at] = times[at - 1] * step.held[held].times;
		if (at == last) {
			count(times[at], carried ? product[at] : Combined());
			candidate[at] = step.next[held];
			continue;
		}
		++at;
		candidate[at] = first_of(at);
	}
}

void View::Extend(const std::vector<Step> &plan, size_t at, int64_t times) {
	if (at == plan.size()) {
		Count(times, Combined());
		return;
	}
	auto &step = plan[at];
	size_t j = step.relation;
	auto &state = relations_[j];
	auto visit = [&](uint32_t candidate) {
		bound_[j] = candidate;
		bool consistent = true;
		for (auto q : step.equalities) {
			auto &[a, b] = query_.joins[q];
			uint32_t x = BoundId(a.relation, join_slots_[q].first), y = BoundId(b.relation, join_slots_[q].second);
			if (x == 0 || x != y) {
				consistent = false;
				break;
			}
		}
		for (size_t c = 0; consistent && c < step.conditions.size(); ++c) {
			consistent = Satisfies(step.conditions[c]);
		}
		if (consistent) {
			weights_[j] = state.held[candidate].weight;
			Extend(plan, at + 1, times * state.held[candidate].times);
			if (!state.more.empty()) {
				auto more = state.more.find(candidate);
				if (more != state.more.end()) {
					for (auto &[w, n] : more->second) {
						weights_[j] = w;
						Extend(plan, at + 1, times * n);
					}
				}
			}
		}
		bound_[j] = kNone;
	};
	if (step.probe) {
		auto &[slot, join] = *step.probe;
		auto &[a, b] = query_.joins[join];
		bool here_first = a.relation == j;
		uint32_t id = BoundId(here_first ? b.relation : a.relation,
		                      here_first ? join_slots_[join].second : join_slots_[join].first);
		if (id == 0) {
			return; // NULL joins nothing
		}
		auto &chains = state.index[slot];
		for (uint32_t candidate = chains.First(id); candidate != kNone; candidate = chains.next[candidate]) {
			visit(candidate);
		}
		return;
	}
	for (uint32_t candidate = 0; candidate < state.rows.End(); ++candidate) {
		if (state.rows.Held(candidate)) {
			visit(candidate);
		}
	}
}

double View::Combined() const {
	double value = semiring_ == Semiring::Tropical ? 0.0 : 1.0;
	if (semiring_ != Semiring::Boolean) {
		for (auto w : weights_) {
			value = semiring_ == Semiring::Tropical ? value + w : value * w;
		}
	}
	return value;
}

void View::Count(int64_t change, double value) {
	// the answer's key, on the stack unless the view has many columns
	uint32_t local[8];
	uint32_t *key = local;
	if (outputs_.size() > 8) {
		answer_key_.resize(outputs_.size());
		key = answer_key_.data();
	}
	for (size_t at = 0; at < outputs_.size(); ++at) {
		auto &output = outputs_[at];
		key[at] = output.column ? BoundId(output.relation, output.slot) : output.constant;
	}
	CountAnswer(key, change, value);
}

void View::CountAnswer(const uint32_t *key, int64_t change, double value) {
	bool added = false;
	uint32_t answer = answers_.Insert(key, added);
	if (added) {
		if (derivations_.size() < answers_.End()) {
			derivations_.resize(answers_.End());
			if (semiring_ == Semiring::Real) {
				sums_.resize(answers_.End());
			}
			if (semiring_ == Semiring::Tropical) {
				values_.resize(answers_.End());
			}
		}
		derivations_[answer] = 0;
		if (semiring_ == Semiring::Real) {
			sums_[answer] = 0;
		}
		if (semiring_ == Semiring::Tropical) {
			values_[answer].clear();
		}
	}
	int64_t &derivations = derivations_[answer];
	switch (semiring_) {
	case Semiring::Boolean:
		derivations += change;
		break;
	case Semiring::Counting:
		derivations += change * int64_t(value);
		break;
	case Semiring::Real:
		derivations += change;
		sums_[answer] += double(change) * value;
		break;
	case Semiring::Tropical: {
		derivations += change;
		auto &values = values_[answer];
		if ((values[value] += change) == 0) {
			values.erase(value);
		}
		break;
	}
	}
	if (derivations == 0 && (semiring_ != Semiring::Tropical || values_[answer].empty())) {
		answers_.Erase(answer);
	}
}

std::unique_ptr<IncrementalView> View::Clone() const {
	auto copy = std::make_unique<View>(name_, query_, semiring_, columns_);
	copy->ids_ = ids_;
	copy->texts_.assign(texts_.size(), nullptr);
	for (auto &[text, id] : copy->ids_) {
		copy->texts_[id - 1] = &text;
	}
	// the state is flat (indexes, never pointers): a copy of it is a copy of its arrays
	copy->relations_ = relations_;
	copy->answers_ = answers_;
	copy->derivations_ = derivations_;
	copy->sums_ = sums_;
	copy->values_ = values_;
	return copy;
}

std::vector<std::pair<Row, std::string>> View::Rows() const {
	std::vector<std::pair<Row, std::string>> out;
	out.reserve(answers_.Size());
	for (uint32_t answer = 0; answer < answers_.End(); ++answer) {
		if (!answers_.Held(answer)) {
			continue;
		}
		int64_t derivations = derivations_[answer];
		std::string payload;
		switch (semiring_) {
		case Semiring::Boolean:
			if (derivations <= 0) {
				continue;
			}
			payload = "true";
			break;
		case Semiring::Counting:
			if (derivations <= 0) {
				continue;
			}
			payload = query_.distinct ? "1" : std::to_string(derivations);
			break;
		case Semiring::Real:
			if (derivations <= 0) {
				continue;
			}
			payload = NumberText(sums_[answer]);
			break;
		case Semiring::Tropical:
			if (values_[answer].empty()) {
				continue;
			}
			payload = NumberText(values_[answer].begin()->first);
			break;
		}
		Row row;
		row.reserve(outputs_.size());
		const uint32_t *key = answers_.Key(answer);
		for (size_t at = 0; at < outputs_.size(); ++at) {
			row.push_back(ValueOf(key[at]));
		}
		out.emplace_back(std::move(row), std::move(payload));
	}
	return out;
}

} // namespace drev::ivm
