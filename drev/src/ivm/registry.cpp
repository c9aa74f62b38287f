// The incremental views of one database. See registry.hpp.
#include "ivm/registry.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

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
	WaitHeldBack(); // the rows held back point at it
	views_.erase(AsciiLower(name));
	column_types_.erase(AsciiLower(name));
}

bool Registry::Exists(const std::string &name) const {
	std::lock_guard lock(mutex_);
	return views_.count(AsciiLower(name)) > 0;
}

void Registry::Change(const std::string &name, const std::function<void(IncrementalView &)> &change) {
	std::lock_guard lock(mutex_);
	WaitHeldBack();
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

std::vector<std::string> Registry::PlainRowViewsReading(const std::string &table) const {
	std::vector<std::string> out = ViewsReading(table, Semiring::Boolean);
	for (auto &name : ViewsReading(table, Semiring::Counting)) {
		out.push_back(name);
	}
	std::sort(out.begin(), out.end());
	return out;
}

std::optional<std::vector<std::string>> Registry::ColumnsRead(const std::string &view, const std::string &table) const {
	std::lock_guard lock(mutex_);
	return Find(view).ColumnsRead(table);
}

std::optional<IncrementalView::Places> Registry::PlacesRead(const std::string &view, const std::string &table) const {
	std::lock_guard lock(mutex_);
	return Find(view).PlacesRead(table);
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
	if (!open_.count(connection)) {
		// a statement of the connection begins: the one it settled before has ended
		settled_.erase(connection);
		handed_.erase(connection);
	}
	open_[connection]; // a second BEGIN keeps what the first began
}

bool Registry::InTransaction(uint64_t connection) const {
	std::lock_guard lock(mutex_);
	return open_.count(connection) > 0;
}

void Registry::Commit(uint64_t connection) {
	std::lock_guard lock(mutex_);
	WaitHeldBack();
	open_.erase(connection);
	settled_.erase(connection);
	handed_.erase(connection);
	if (auto failure = HeldFailure(connection)) {
		std::rethrow_exception(failure);
	}
}

void Registry::Settle(uint64_t connection, int64_t token) {
	std::lock_guard lock(mutex_);
	WaitHeldBack();
	if (auto failure = HeldFailure(connection)) {
		std::rethrow_exception(failure); // the statement fails, and its roll-back takes the rest back
	}
	handed_.erase(connection);
	auto found = open_.find(connection);
	if (found == open_.end()) {
		settled_.erase(connection);
		return;
	}
	settled_[connection] = {token, std::move(found->second)};
	open_.erase(found);
}

// Writes row `at` of `rows` as codes at `code`, its texts to `texts`.
void Registry::Logged::Write(const FlatRows &rows, size_t at, uint32_t *code) {
	const uint32_t *small = rows.small.empty() ? nullptr : rows.small.data() + at * width;
	if (rows.integers_only) {
		for (size_t column = 0; column < width; ++column) {
			// NULL, or an integer below 2^31 - 1 (the caller's bound), which kNull is not
			code[column] = small[column] == 0 ? kNull : kSmall | (small[column] - 1);
		}
		return;
	}
	const ValueView *row = rows.Row(at);
	for (size_t column = 0; column < width; ++column) {
		auto &value = row[column];
		if (!value) {
			code[column] = kNull;
		} else if (small && small[column] != 0 && (kSmall | (small[column] - 1)) != kNull) {
			code[column] = kSmall | (small[column] - 1);
		} else {
			if (value->size() >= kSmall) {
				throw ViewError("drev: incremental view '" + view + "': a value of 2 GB or more cannot be logged");
			}
			texts.append(*value);
			code[column] = uint32_t(value->size());
		}
	}
}

void Registry::Logged::Add(const FlatRows &rows, size_t at) {
	AddAll(rows, at, at + 1, nullptr);
}

void Registry::Logged::AddAll(const FlatRows &rows, const std::vector<char> &changed) {
	AddAll(rows, 0, rows.count, &changed);
}

void Registry::Logged::AddAll(const FlatRows &rows, size_t from, size_t to, const std::vector<char> *changed) {
	size_t logged = changed ? size_t(std::count(changed->begin() + ptrdiff_t(from), changed->begin() + ptrdiff_t(to), 1))
	                        : to - from;
	size_t end = codes.size(), texts_end = texts.size();
	codes.resize(end + logged * width);
	uint32_t *code = codes.data() + end;
	if (rows.integers_only && !changed) {
		// every row, its values in one run: coded in one pass (see Write)
		const uint32_t *small = rows.small.data() + from * width;
		for (size_t at = 0; at < logged * width; ++at) {
			code[at] = small[at] == 0 ? kNull : kSmall | (small[at] - 1);
		}
		return;
	}
	try {
		for (size_t at = from; at < to; ++at) {
			if (!changed || (*changed)[at]) {
				Write(rows, at, code);
				code += width;
			}
		}
	} catch (...) {
		codes.resize(end); // no row half logged
		texts.resize(texts_end);
		throw;
	}
}

FlatRows Registry::Logged::NewestFirst(std::string &digits) const {
	FlatRows rows(width);
	if (width == 0) {
		return rows;
	}
	rows.count = Rows();
	rows.values.resize(codes.size());
	rows.small.resize(codes.size());
	digits.clear();
	digits.reserve(codes.size() * 10); // an integer below 2^31: at most 10 digits, and no move
	size_t offset = 0;
	for (size_t at = 0; at < codes.size(); ++at) {
		uint32_t code = codes[at];
		size_t place = (rows.count - 1 - at / width) * width + at % width;
		if (code == kNull) {
			continue;
		}
		if (code & kSmall) {
			uint32_t value = code & ~kSmall;
			char text[12];
			auto end = std::to_chars(text, text + sizeof text, value).ptr;
			size_t start = digits.size();
			digits.append(text, size_t(end - text));
			rows.values[place] = std::string_view(digits).substr(start);
			rows.small[place] = value + 1;
			continue;
		}
		rows.values[place] = std::string_view(texts).substr(offset, code);
		offset += code;
	}
	return rows;
}

namespace {

// Takes `log` back from `view`, newest first. An inverse is always of the
// right form (its row was taken), so nothing here is refused.
template <class Log>
void TakeBack(IncrementalView &view, const std::vector<Log> &log) {
	for (auto entry = log.rbegin(); entry != log.rend(); ++entry) {
		if (AsciiLower(entry->view) == AsciiLower(view.Name())) {
			std::string digits;
			auto rows = entry->NewestFirst(digits);
			view.PropagateBatch(entry->table, -entry->op, rows, entry->payload);
		}
	}
}

} // namespace

void Registry::Rollback(uint64_t connection, std::optional<int64_t> settled) {
	std::lock_guard lock(mutex_);
	WaitHeldBack(connection); // those not taken yet are dropped: nothing of them to take back
	HeldFailure(connection);  // a row not taken: the roll-back has nothing of it to take back either
	handed_.erase(connection);
	auto found = open_.find(connection);
	if (found != open_.end()) {
		for (auto &[key, view] : views_) {
			TakeBack(*view, found->second);
		}
		open_.erase(found);
	}
	auto ended = settled_.find(connection);
	if (ended == settled_.end()) {
		return;
	}
	// only the failing statement's own: an earlier one's rows were committed
	if (settled && ended->second.first == *settled) {
		for (auto &[key, view] : views_) {
			TakeBack(*view, ended->second.second);
		}
	}
	settled_.erase(ended);
}

void Registry::Propagate(uint64_t connection, const std::string &view, const std::string &table, int op,
                         const Row &values, const std::optional<std::string> &payload) {
	RowView row;
	for (auto &value : values) {
		row.push_back(value ? ValueView(*value) : std::nullopt);
	}
	PropagateAll(connection, {Batch {view, table, op, FlatRows {row}, payload}});
}

void Registry::PropagateAll(uint64_t connection, const std::vector<Batch> &batches) {
	std::lock_guard lock(mutex_);
	for (auto &batch : batches) {
		auto &view = Find(batch.view);
		if (!batch.rows.empty()) {
			view.Check(batch.table, batch.op, batch.rows.width, batch.payload);
		}
	}
	auto transaction = open_.find(connection);
	if (transaction != open_.end() && !batches.empty() &&
	    std::all_of(batches.begin(), batches.end(), [&](const Batch &batch) { return MayHoldBack(batch); })) {
		for (auto &batch : batches) {
			HoldBack(connection, transaction->second, batch);
		}
		return;
	}
	WaitHeldBack(); // first: the rows that came before these
	for (auto &batch : batches) {
		PropagateLocked(Find(batch.view), batch, transaction == open_.end() ? nullptr : &transaction->second);
	}
}

bool Registry::MayHoldBack(const Batch &batch) {
	return batch.rows.integers_only && Find(batch.view).TakesBatchesWhole();
}

void Registry::HoldBack(uint64_t connection, std::vector<Logged> &log, const Batch &batch) {
	if (batch.rows.empty()) {
		return;
	}
	HeldBack held {connection, &Find(batch.view), &log,
	               Batch {batch.view, batch.table, batch.op, FlatRows(batch.rows.width), batch.payload}};
	held.batch.rows.integers_only = true;
	held.batch.rows.count = batch.rows.count;
	held.batch.rows.small.assign(batch.rows.small.begin(),
	                             batch.rows.small.begin() + ptrdiff_t(batch.rows.count * batch.rows.width));
	if (!taker_ || taker_process_ != getpid()) {
		// none yet, or the process was forked since, which copied no thread
		// (the one of the process it was forked from is no longer to be joined)
		taker_.release();
		try {
			taker_ = std::make_unique<std::thread>([this] { TakeHeldBack(); });
			taker_process_ = getpid();
		} catch (const std::system_error &) {
			PropagateLocked(*held.view, held.batch, &log); // no thread to be had: taken here and now
			return;
		}
	}
	std::lock_guard lock(held_mutex_);
	held_back_.push_back(std::move(held));
	held_come_.notify_one();
}

void Registry::TakeHeldBack() {
	std::unique_lock lock(held_mutex_);
	while (true) {
		held_come_.wait(lock, [&] { return !taking_ && (stopping_ || !held_back_.empty()); });
		if (held_back_.empty()) {
			return; // stopping
		}
		TakeFirstHeldBack(lock);
	}
}

void Registry::TakeFirstHeldBack(std::unique_lock<std::mutex> &lock) {
	HeldBack held = std::move(held_back_.front());
	held_back_.pop_front();
	taking_ = true;
	lock.unlock();
	std::exception_ptr failure;
	try {
		PropagateLocked(*held.view, held.batch, held.log);
	} catch (...) {
		failure = std::current_exception(); // refused: nothing of the batch taken
	}
	lock.lock();
	taking_ = false;
	if (failure && !held_failures_.count(held.connection)) {
		held_failures_[held.connection] = failure;
	}
	held_taken_.notify_all();
	if (!held_back_.empty()) {
		held_come_.notify_one();
	}
}

void Registry::WaitHeldBack(std::optional<uint64_t> dropped) const {
	// Reading the views changes none of them: the rows held back are taken
	// as they would have been had none been held.
	auto &self = const_cast<Registry &>(*this);
	std::unique_lock lock(self.held_mutex_);
	if (dropped) {
		std::erase_if(self.held_back_, [&](const HeldBack &entry) { return entry.connection == *dropped; });
	}
	// The rows the registry's thread has not begun are taken here, rather than
	// waited for: on a busy machine that thread may wait for a core.
	while (taking_ || !held_back_.empty()) {
		if (taking_) {
			self.held_taken_.wait(lock);
		} else {
			self.TakeFirstHeldBack(lock);
		}
	}
}

std::exception_ptr Registry::HeldFailure(uint64_t connection) {
	std::lock_guard lock(held_mutex_);
	auto found = held_failures_.find(connection);
	if (found == held_failures_.end()) {
		return nullptr;
	}
	auto failure = found->second;
	held_failures_.erase(found);
	return failure;
}

Registry::~Registry() {
	{
		std::lock_guard lock(held_mutex_);
		stopping_ = true;
		held_come_.notify_all();
	}
	if (taker_ && taker_process_ == getpid()) {
		taker_->join(); // after the rows still held back are taken: the views are all there
	} else {
		taker_.release(); // a thread of the process this one was forked from
	}
}

void Registry::PropagateLocked(IncrementalView &view, const Batch &batch, std::vector<Logged> *log) {
	if (!log) {
		view.PropagateBatch(batch.table, batch.op, batch.rows, batch.payload);
		return;
	}
	// Row by row, each logged once taken: should a view refuse a row halfway
	// (a recursive view meeting a cycle), the rows before it are logged.
	Logged *entry = nullptr;
	auto open_entry = [&]() -> Logged & {
		if (!entry) {
			entry = &log->emplace_back();
			entry->view = batch.view;
			entry->table = batch.table;
			entry->op = batch.op;
			entry->payload = batch.payload;
			entry->width = batch.rows.width;
		}
		return *entry;
	};
	if (view.TakesBatchesWhole() && batch.op == 1) {
		// every row added changes the view (its inverse takes it back), so
		// all are logged, with no per-row account of which changed it
		view.PropagateBatch(batch.table, batch.op, batch.rows, batch.payload); // refused: nothing taken
		if (!batch.rows.empty()) {
			open_entry().AddAll(batch.rows, 0, batch.rows.count, nullptr);
		}
		return;
	}
	if (view.TakesBatchesWhole()) {
		std::vector<char> changed;
		changed.reserve(batch.rows.count);
		view.PropagateBatch(batch.table, batch.op, batch.rows, batch.payload, &changed); // refused: nothing taken
		if (std::find(changed.begin(), changed.end(), 1) != changed.end()) {
			open_entry().AddAll(batch.rows, changed);
		}
		return;
	}
	if (batch.rows.integers_only) {
		throw std::logic_error("drev: rows of integers only for a view that reads their texts");
	}
	FlatRows one(batch.rows.width);
	one.count = 1;
	for (size_t at = 0; at < batch.rows.count; ++at) {
		const ValueView *row = batch.rows.Row(at);
		// A delete of a row the view does not hold changes nothing: its inverse
		// would add a row, so it is not logged.
		bool changes = batch.op == 1 || view.Has(batch.table, Owned(row, batch.rows.width), batch.payload);
		one.values.assign(row, row + batch.rows.width);
		view.PropagateBatch(batch.table, batch.op, one, batch.payload);
		if (changes) {
			open_entry().Add(batch.rows, at);
		}
	}
}

int64_t Registry::HandleFor(Handed handed) {
	std::lock_guard lock(mutex_);
	for (size_t at = 0; at < handles_.size(); ++at) {
		if (*handles_[at] == handed) {
			return int64_t(at + 1);
		}
	}
	handles_.push_back(std::make_shared<const Handed>(std::move(handed)));
	return int64_t(handles_.size());
}

std::shared_ptr<const Registry::Handed> Registry::HandleNamed(int64_t number) const {
	std::lock_guard lock(mutex_);
	if (number < 1 || uint64_t(number) > handles_.size()) {
		return nullptr;
	}
	return handles_[size_t(number - 1)];
}

void Registry::NoteHanded(uint64_t connection, int64_t handle, int64_t rows, bool refused) {
	std::lock_guard lock(mutex_);
	if (!open_.count(connection)) {
		return; // a call with no transaction for the views is no write's
	}
	auto &handover = handed_[connection][handle];
	handover.rows += rows;
	handover.refused = handover.refused || refused;
}

Registry::Handover Registry::TakeHanded(uint64_t connection) {
	std::lock_guard lock(mutex_);
	Handover out;
	auto found = handed_.find(connection);
	if (found == handed_.end()) {
		return out;
	}
	for (auto &[handle, handover] : found->second) {
		out.rows = std::max(out.rows, handover.rows);
		out.refused = out.refused || handover.refused;
	}
	handed_.erase(found);
	return out;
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
	WaitHeldBack(); // every row handed over is in, as if none were held back
	auto &current = Find(view);
	std::vector<const std::vector<Logged> *> others;
	for (auto &[other, rows] : open_) {
		bool touches = std::any_of(rows.begin(), rows.end(), [&](const Logged &entry) {
			return AsciiLower(entry.view) == AsciiLower(view);
		});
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
