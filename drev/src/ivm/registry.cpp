// The incremental views of one database. See registry.hpp.
#include "ivm/registry.hpp"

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

void Registry::Rollback(uint64_t connection) {
	std::lock_guard lock(mutex_);
	open_.erase(connection);
}

void Registry::Commit(uint64_t connection) {
	std::lock_guard lock(mutex_);
	auto found = open_.find(connection);
	if (found == open_.end()) {
		return;
	}
	// Replayed onto the views as they are now. Each row was taken by the
	// transaction's copy already; one refused here (its view was replaced
	// since) is skipped rather than failing a commit DuckDB has made.
	for (auto &handed : found->second.rows) {
		auto view = views_.find(AsciiLower(handed.view));
		if (view == views_.end()) {
			continue;
		}
		try {
			view->second->Propagate(handed.table, handed.op, handed.values, handed.payload);
		} catch (const ViewError &) {
		}
	}
	open_.erase(found);
}

void Registry::Propagate(uint64_t connection, const std::string &view, const std::string &table, int op,
                         const Row &values, const std::optional<std::string> &payload) {
	std::lock_guard lock(mutex_);
	PropagateLocked(connection, {view, table, op, values, payload});
}

void Registry::PropagateAll(uint64_t connection, const std::vector<Handed> &batch) {
	std::lock_guard lock(mutex_);
	for (auto &row : batch) {
		Find(row.view).Check(row.table, row.op, row.values, row.payload);
	}
	for (auto &row : batch) {
		PropagateLocked(connection, row);
	}
}

void Registry::PropagateLocked(uint64_t connection, const Handed &row) {
	auto &committed = Find(row.view);
	auto transaction = open_.find(connection);
	if (transaction == open_.end()) {
		committed.Propagate(row.table, row.op, row.values, row.payload);
		return;
	}
	auto &copy = transaction->second.copies[AsciiLower(row.view)];
	if (!copy) {
		copy = committed.Clone();
	}
	copy->Propagate(row.table, row.op, row.values, row.payload); // refused: nothing recorded
	transaction->second.rows.push_back(row);
}

std::vector<std::pair<Row, std::string>> Registry::Rows(uint64_t connection, const std::string &view) const {
	std::lock_guard lock(mutex_);
	auto &committed = Find(view);
	auto transaction = open_.find(connection);
	if (transaction != open_.end()) {
		auto copy = transaction->second.copies.find(AsciiLower(view));
		if (copy != transaction->second.copies.end()) {
			return copy->second->Rows();
		}
	}
	return committed.Rows();
}

} // namespace drev::ivm
