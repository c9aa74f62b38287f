// Bulk write-back of derived rows. See write_back.hpp.
#include "datalog/write_back.hpp"

#include <algorithm>
#include <numeric>
#include <thread>

#include "common/sql_text.hpp"

namespace drev::datalog {

namespace {

// Measured on DuckDB with 8 threads: a row written through a two-column
// primary-key index costs about 2 us, a row of a bulk index build about 0.3 us,
// and the statements of a rebuild about 50 ms together.
constexpr size_t kIndexedWriteNs = 2000;
constexpr size_t kBulkRowNs = 300;
constexpr size_t kRebuildFixedNs = 50'000'000;

std::string Columns(const std::vector<std::string> &names) {
	std::string out;
	for (auto &name : names) {
		out += (out.empty() ? "" : ", ") + QuoteIdentifier(name);
	}
	return out;
}

} // namespace

std::vector<memory::Code> KeyRanks(const memory::KeyDictionary &keys) {
	std::vector<memory::Code> order(keys.Size());
	std::iota(order.begin(), order.end(), memory::Code(0));
	if (keys.Textual()) {
		std::sort(order.begin(), order.end(),
		          [&](memory::Code a, memory::Code b) { return keys.TextAt(a) < keys.TextAt(b); });
	} else {
		std::sort(order.begin(), order.end(),
		          [&](memory::Code a, memory::Code b) { return keys.IntegerAt(a) < keys.IntegerAt(b); });
	}
	std::vector<memory::Code> ranks(order.size());
	for (size_t place = 0; place < order.size(); ++place) {
		ranks[order[place]] = memory::Code(place);
	}
	return ranks;
}

void SortByKeyOrder(std::vector<std::pair<memory::Code, memory::Code>> &pairs,
                    const std::vector<memory::Code> &ranks) {
	size_t keys = ranks.size();
	if (pairs.size() < 2 || keys == 0) {
		return;
	}
	// Group by the left key's rank: counts, then each pair to its group's next slot.
	std::vector<size_t> start(keys + 1, 0);
	for (auto &pair : pairs) {
		++start[ranks[pair.first] + 1];
	}
	std::partial_sum(start.begin(), start.end(), start.begin());
	std::vector<std::pair<memory::Code, memory::Code>> grouped(pairs.size());
	{
		std::vector<size_t> next(start.begin(), start.end() - 1);
		for (auto &pair : pairs) {
			grouped[next[ranks[pair.first]]++] = pair;
		}
	}
	std::vector<memory::Code> code_at(keys);
	for (memory::Code code = 0; code < keys; ++code) {
		code_at[ranks[code]] = code;
	}
	// Within a group: a large one through a bitmap of right ranks, a small one
	// by sorting. Groups are independent: threads take runs of them.
	size_t words = (keys + 63) / 64;
	auto order_groups = [&](size_t first, size_t last) {
		std::vector<uint64_t> bits(words, 0);
		for (size_t group = first; group < last; ++group) {
			auto begin = grouped.begin() + std::ptrdiff_t(start[group]);
			auto end = grouped.begin() + std::ptrdiff_t(start[group + 1]);
			size_t size = size_t(end - begin);
			if (size < 2) {
				continue;
			}
			if (size * 8 < words) {
				std::sort(begin, end,
				          [&](const auto &a, const auto &b) { return ranks[a.second] < ranks[b.second]; });
				continue;
			}
			for (auto at = begin; at != end; ++at) {
				auto rank = ranks[at->second];
				bits[rank >> 6] |= uint64_t(1) << (rank & 63);
			}
			auto out = begin;
			for (size_t w = 0; w < words; ++w) {
				for (uint64_t word = bits[w]; word; word &= word - 1) {
					out->second = code_at[w * 64 + size_t(__builtin_ctzll(word))];
					++out;
				}
				bits[w] = 0;
			}
		}
	};
	size_t threads = 1;
	if (pairs.size() >= (size_t(1) << 20)) {
		threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
	}
	if (threads == 1) {
		order_groups(0, keys);
	} else {
		// Runs of groups holding about the same number of pairs each.
		std::vector<std::thread> workers;
		size_t first = 0;
		for (size_t t = 1; t <= threads; ++t) {
			size_t target = pairs.size() * t / threads;
			size_t last = t == threads ? keys
			                           : size_t(std::lower_bound(start.begin() + std::ptrdiff_t(first), start.end() - 1,
			                                                     target) -
			                                    start.begin());
			last = std::max(last, first);
			workers.emplace_back(order_groups, first, last);
			first = last;
		}
		for (auto &worker : workers) {
			worker.join();
		}
	}
	pairs.swap(grouped);
}

bool RebuildPays(size_t rows_after, size_t changes) {
	return changes * kIndexedWriteNs > rows_after * kBulkRowNs + kRebuildFixedNs;
}

std::optional<RebuildPlan> PlanRebuild(const TableShape &shape, const std::string &table, const std::string &build,
                                       std::string &why) {
	if (shape.dependents) {
		why = "other tables or catalog entries depend on it";
		return std::nullopt;
	}
	if (shape.sql.find("GENERATED ALWAYS") != std::string::npos) {
		why = "it has generated columns";
		return std::nullopt;
	}
	RebuildPlan plan;
	auto target = QuoteIdentifier(table), built = QuoteIdentifier(build);
	std::vector<std::string> key;
	for (auto &constraint : shape.constraints) {
		if (constraint.type == "PRIMARY KEY") {
			key = constraint.columns;
		} else if (constraint.type != "NOT NULL") {
			why = "it has a " + constraint.type + " constraint";
			return std::nullopt;
		}
	}
	auto in_key = [&](const std::string &name) {
		for (auto &column : key) {
			if (column == name) {
				return true;
			}
		}
		return false;
	};
	for (auto &column : shape.columns) {
		auto name = QuoteIdentifier(column.name);
		if (column.default_value) {
			plan.finish.push_back("ALTER TABLE " + built + " ALTER COLUMN " + name + " SET DEFAULT " +
			                      *column.default_value);
		}
		// The key's columns are NOT NULL by the key itself.
		if (!column.nullable && !in_key(column.name)) {
			plan.finish.push_back("ALTER TABLE " + built + " ALTER COLUMN " + name + " SET NOT NULL");
		}
	}
	if (!key.empty()) {
		plan.finish.push_back("ALTER TABLE " + built + " ADD PRIMARY KEY (" + Columns(key) + ")");
	}
	plan.swap.push_back("DROP TABLE " + target);
	plan.swap.push_back("ALTER TABLE " + built + " RENAME TO " + target);
	for (auto &index : shape.index_sql) {
		if (!index) {
			why = "an index of it has no definition to make it again from";
			return std::nullopt;
		}
		plan.swap.push_back(*index);
	}
	if (shape.comment) {
		plan.swap.push_back("COMMENT ON TABLE " + target + " IS " + QuoteString(*shape.comment));
	}
	for (auto &column : shape.columns) {
		if (column.comment) {
			plan.swap.push_back("COMMENT ON COLUMN " + target + "." + QuoteIdentifier(column.name) + " IS " +
			                    QuoteString(*column.comment));
		}
	}
	return plan;
}

} // namespace drev::datalog
