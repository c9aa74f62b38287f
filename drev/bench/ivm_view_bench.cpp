// Times a join view's upkeep of one 10,000-row insert of integer rows, the
// engine alone (no DuckDB, no statement): the view of bench/incremental_views.py
// (a fact table of FACTS rows joined to two dimension tables of 1,000 and 97
// rows, counting semiring), the rows handed over as a write's RETURNING
// clause hands them (FlatRows::integers_only).
//
//   ivm_view_bench [--facts N] [--repeat K]
//
// Prints the median and least time of K batches twice: "warm", the batches
// back to back, and "cold", each after 64 MB of other memory is written, as a
// write's own work and the machine's other processes leave the caches
// between two writes. The view's answers are checked against the count of
// fact rows handed over.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ivm/view.hpp"

using namespace drev::ivm;

namespace {

constexpr size_t kBatch = 10000;

// SELECT d1.region, d2.category FROM fact f JOIN dim1 d1 ON f.d1 = d1.id JOIN dim2 d2 ON f.d2 = d2.id
View MakeView() {
	ViewQuery query;
	query.relations = {{"fact", "f"}, {"dim1", "d1"}, {"dim2", "d2"}};
	query.joins = {{{0, "d1"}, {1, "id"}}, {{0, "d2"}, {2, "id"}}};
	query.outputs = {{"region", ColumnRef {1, "region"}, {}}, {"category", ColumnRef {2, "category"}, {}}};
	return View("sales", query, Semiring::Counting,
	            {{"id", "d1", "d2", "amount"}, {"id", "region"}, {"id", "category"}});
}

// Dimension rows (id, prefix || id % groups) as texts.
void LoadDimension(View &view, const std::string &table, int rows, const std::string &prefix, int groups) {
	std::vector<std::string> texts;
	texts.reserve(size_t(rows) * 2); // no move: the rows point into it
	FlatRows batch(2);
	for (int id = 0; id < rows; ++id) {
		texts.push_back(std::to_string(id));
		texts.push_back(prefix + std::to_string(id % groups));
	}
	for (int id = 0; id < rows; ++id) {
		ValueView row[2] = {std::string_view(texts[size_t(id) * 2]), std::string_view(texts[size_t(id) * 2 + 1])};
		batch.Add(row);
	}
	view.PropagateBatch(table, 1, batch, std::nullopt);
}

// Fact rows from..from+count as the bench writes them (id, id % 1000, id % 97,
// amount): only d1 and d2 are read, so the others go as NULL.
FlatRows Facts(size_t from, size_t count) {
	FlatRows rows(4);
	rows.count = count;
	rows.integers_only = true;
	rows.small.assign(count * 4, 0);
	for (size_t at = 0; at < count; ++at) {
		rows.small[at * 4 + 1] = uint32_t((from + at) % 1000) + 1;
		rows.small[at * 4 + 2] = uint32_t((from + at) % 97) + 1;
	}
	return rows;
}

struct Times {
	double median = 0, least = 0;
};

Times Summary(std::vector<double> taken) {
	std::sort(taken.begin(), taken.end());
	return {taken[taken.size() / 2], taken.front()};
}

} // namespace

int main(int argc, char **argv) {
	size_t facts = 1000000;
	int repeat = 100;
	for (int at = 1; at + 1 < argc; at += 2) {
		if (std::strcmp(argv[at], "--facts") == 0) {
			facts = size_t(std::atol(argv[at + 1]));
		} else if (std::strcmp(argv[at], "--repeat") == 0) {
			repeat = std::atoi(argv[at + 1]);
		} else {
			std::fprintf(stderr, "usage: ivm_view_bench [--facts N] [--repeat K]\n");
			return 2;
		}
	}
	if (repeat < 1) {
		std::fprintf(stderr, "--repeat must be at least 1\n");
		return 2;
	}
	View view = MakeView();
	LoadDimension(view, "dim1", 1000, "r", 20);
	LoadDimension(view, "dim2", 97, "c", 7);
	for (size_t from = 0; from < facts; from += kBatch) {
		view.PropagateBatch("fact", 1, Facts(from, std::min(kBatch, facts - from)), std::nullopt);
	}
	std::vector<char> other(size_t(64) << 20);
	size_t next = facts + 50000000, handed = facts;
	auto run = [&](bool cold) {
		std::vector<double> taken;
		for (int at = 0; at < repeat; ++at) {
			FlatRows rows = Facts(next, kBatch);
			next += kBatch;
			if (cold) {
				for (size_t byte = 0; byte < other.size(); byte += 64) {
					other[byte] = char(other[byte] + 1);
				}
				asm volatile("" : : "r"(other.data()) : "memory"); // the writes are made, not elided
			}
			auto start = std::chrono::steady_clock::now();
			view.PropagateBatch("fact", 1, rows, std::nullopt);
			taken.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
			handed += kBatch;
		}
		return Summary(taken);
	};
	Times warm = run(false), cold = run(true);
	// every fact row joins one row of each dimension: the counts add up to them
	int64_t counted = 0;
	for (auto &[row, payload] : view.Rows()) {
		counted += std::stoll(payload);
	}
	if (counted != int64_t(handed)) {
		std::fprintf(stderr, "the view counts %lld rows, not %zu\n", static_cast<long long>(counted), handed);
		return 1;
	}
	std::printf("10,000-row insert into a view over %zu fact rows, the engine alone (us): "
	            "warm median %.0f least %.0f; cold median %.0f least %.0f\n",
	            facts, warm.median, warm.least, cold.median, cold.least);
	return 0;
}
