// The incremental views of one database. See registry.hpp.
#include "ivm/registry.hpp"

#include <algorithm>

#include "common/sql_text.hpp"

namespace drev::ivm {

void Registry::Create(std::unique_ptr<IncrementalView> view, std::vector<std::string> column_types) {
	std::lock_guard lock(mutex_);
	auto key = AsciiLower(view->Name());
	if (views_.count(key)) {
		throw ViewError("drev: incremental view '" + view->Name() + "' exists already");
	}
	views_.emplace(key, std::move(view));
	column_types_[key] = std::move(column_types);
}

std::vector<std::string> Registry::ColumnTypes(const std::string &name) const {
	std::lock_guard lock(mutex_);
	Find(name);
	return column_types_.at(AsciiLower(name));
}

Semiring Registry::SemiringOf(const std::string &name) const {
	std::lock_guard lock(mutex_);
	return Find(name).GetSemiring();
}

std::vector<std::string> Registry::Columns(const std::string &name) const {
	std::lock_guard lock(mutex_);
	return Find(name).Columns();
}

void Registry::Drop(const std::string &name) {
	std::lock_guard lock(mutex_);
	Find(name);
	views_.erase(AsciiLower(name));
	column_types_.erase(AsciiLower(name));
}

bool Registry::Exists(const std::string &name) const {
	std::lock_guard lock(mutex_);
	return views_.count(AsciiLower(name)) > 0;
}

void Registry::Change(const std::string &name, const std::function<void(IncrementalView &)> &change) {
	std::lock_guard lock(mutex_);
	change(Find(name));
}

std::vector<std::string> Registry::ViewsReading(const std::string &table, std::optional<Semiring> semiring) const {
	std::lock_guard lock(mutex_);
	std::vector<std::string> out;
	for (auto &[key, view] : views_) {
		if (view->Reads(table) && (!semiring || view->GetSemiring() == *semiring)) {
			out.push_back(view->Name());
		}
	}
	return out;
}

const IncrementalView &Registry::Find(const std::string &name) const {
	auto found = views_.find(AsciiLower(name));
	if (found == views_.end()) {
		throw ViewError("drev: no incremental view is named '" + name + "'");
	}
	return *found->second;
}

IncrementalView &Registry::Find(const std::string &name) {
	return const_cast<IncrementalView &>(static_cast<const Registry &>(*this).Find(name));
}

void Registry::Begin(uint64_t connection) {
	std::lock_guard lock(mutex_);
	open_[connection]; // a second BEGIN keeps what the first began
}

bool Registry::InTransaction(uint64_t connection) const {
	std::lock_guard lock(mutex_);
	return open_.count(connection) > 0;
}

void Registry::Commit(uint64_t connection) {
	std::lock_guard lock(mutex_);
	open_.erase(connection);
}

namespace {

// Takes `rows` back from `view`, newest first. An inverse is always of the
// right form (its row was taken), so nothing here is refused.
void TakeBack(IncrementalView &view, const std::vector<Registry::Handed> &rows) {
	for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
		if (AsciiLower(row->view) == AsciiLower(view.Name())) {
			view.Propagate(row->table, -row->op, row->values, row->payload);
		}
	}
}

} // namespace

void Registry::Rollback(uint64_t connection) {
	std::lock_guard lock(mutex_);
	auto found = open_.find(connection);
	if (found == open_.end()) {
		return;
	}
	for (auto &[key, view] : views_) {
		TakeBack(*view, found->second);
	}
	open_.erase(found);
}

void Registry::Propagate(uint64_t connection, const std::string &view, const std::string &table, int op,
                         const Row &values, const std::optional<std::string> &payload) {
	std::lock_guard lock(mutex_);
	PropagateLocked(connection, {view, table, op, values, payload});
}

void Registry::PropagateAll(uint64_t connection, const std::vector<Batch> &batches) {
	std::lock_guard lock(mutex_);
	for (auto &batch : batches) {
		auto &view = Find(batch.view);
		for (size_t at = 0; at < batch.rows.size(); ++at) {
			if (at == 0 || batch.rows[at].size() != batch.rows[0].size()) {
				view.Check(batch.table, batch.op, batch.rows[at].size(), batch.payload);
			}
		}
	}
	bool logged = open_.count(connection) > 0;
	for (auto &batch : batches) {
		if (!logged) {
			Find(batch.view).PropagateBatch(batch.table, batch.op, batch.rows, batch.payload);
			continue;
		}
		for (auto &view : batch.rows) {
			PropagateLocked(connection, {batch.view, batch.table, batch.op, Owned(view), batch.payload});
		}
	}
}

void Registry::PropagateLocked(uint64_t connection, const Handed &row) {
	auto &view = Find(row.view);
	auto transaction = open_.find(connection);
	if (transaction == open_.end()) {
		view.Propagate(row.table, row.op, row.values, row.payload);
		return;
	}
	// A delete of a row the view does not hold changes nothing: its inverse
	// would add a row, so it is not logged.
	bool changes = row.op == 1 || view.Has(row.table, row.values, row.payload);
	view.Propagate(row.table, row.op, row.values, row.payload); // refused: nothing logged
	if (changes) {
		transaction->second.push_back(row);
	}
}

void Registry::NoteRefusal(uint64_t connection, std::string message) {
	std::lock_guard lock(mutex_);
	refusals_[connection] = std::move(message);
}

std::optional<std::string> Registry::LastRefusal(uint64_t connection) {
	std::lock_guard lock(mutex_);
	auto found = refusals_.find(connection);
	if (found == refusals_.end()) {
		return std::nullopt;
	}
	auto message = std::move(found->second);
	refusals_.erase(found);
	return message;
}

std::vector<std::pair<Row, std::string>> Registry::Rows(uint64_t connection, const std::string &view) const {
	std::lock_guard lock(mutex_);
	auto &current = Find(view);
	std::vector<const std::vector<Handed> *> others;
	for (auto &[other, rows] : open_) {
		bool touches = std::any_of(rows.begin(), rows.end(),
		                           [&](const Handed &row) { return AsciiLower(row.view) == AsciiLower(view); });
		if (other != connection && touches) {
			others.push_back(&rows);
		}
	}
	if (others.empty()) {
		return current.Rows();
	}
	auto copy = current.Clone();
	for (auto *rows : others) {
		TakeBack(*copy, *rows);
	}
	return copy->Rows();
}

} // namespace drev::ivm
