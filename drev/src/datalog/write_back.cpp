// Bulk write-back of derived rows. See write_back.hpp.
#include "datalog/write_back.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <numeric>
#include <stdexcept>

#include "common/threads.hpp"
#include "compiler/command.hpp"
#include "compiler/printer.hpp"

namespace drev::datalog {

namespace {

// Measured on DuckDB with 8 threads: a row written through a two-column
// primary-key index costs about 2 us, a row of a bulk index build about 0.3 us.
// A row deleted costs about 7 us with its track row (DuckDB takes each out of
// the index as the transaction commits): measured end to end on a closure
// whose every row is replaced, where a rebuild was the faster from about 5,000
// rows on, and on fresh writes into an empty table, where it was the faster
// from about 40,000. The statements of a rebuild come to about 40 ms together.
constexpr size_t kIndexedWriteNs = 2000;
constexpr size_t kIndexedDeleteNs = 7000;
constexpr size_t kBulkRowNs = 300;
constexpr size_t kRebuildFixedNs = 40'000'000;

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

namespace {

// Whether `pairs` are in key order already (as the closure on rows of bits
// gives them): a pass over them, by threads for many.
bool InKeyOrder(const std::vector<std::pair<memory::Code, memory::Code>> &pairs,
                const std::vector<memory::Code> &ranks) {
	size_t parts = ThreadsFor(pairs.size());
	std::vector<char> ordered(parts, 1);
	RunParts(parts, [&](size_t part) {
		size_t first = std::max<size_t>(pairs.size() * part / parts, 1), last = pairs.size() * (part + 1) / parts;
		for (size_t i = first; i < last; ++i) {
			auto before = std::make_pair(ranks[pairs[i - 1].first], ranks[pairs[i - 1].second]);
			if (before >= std::make_pair(ranks[pairs[i].first], ranks[pairs[i].second])) {
				ordered[part] = 0;
				return;
			}
		}
	});
	return std::all_of(ordered.begin(), ordered.end(), [](char part) { return part != 0; });
}

} // namespace

void SortByKeyOrder(std::vector<std::pair<memory::Code, memory::Code>> &pairs,
                    const std::vector<memory::Code> &ranks) {
	size_t keys = ranks.size(), total = pairs.size();
	if (total < 2 || keys == 0 || InKeyOrder(pairs, ranks)) {
		return;
	}
	// Group by the left key's rank, as a counting sort: each thread counts its
	// stretch of the pairs per rank, then puts them in its own slots of each
	// group. A thread's counts take a word per key: threads count only where
	// the pairs outnumber those words.
	size_t parts = ThreadsFor(total);
	while (parts > 1 && keys * parts > total) {
		--parts;
	}
	auto stretch = [&](size_t part) { return std::make_pair(total * part / parts, total * (part + 1) / parts); };
	std::vector<std::vector<size_t>> slot(parts, std::vector<size_t>(keys, 0));
	RunParts(parts, [&](size_t part) {
		auto [first, last] = stretch(part);
		auto &counts = slot[part];
		for (size_t i = first; i < last; ++i) {
			++counts[ranks[pairs[i].first]];
		}
	});
	std::vector<size_t> start(keys + 1, 0);
	for (size_t rank = 0, at = 0; rank < keys; ++rank) {
		start[rank] = at;
		for (size_t part = 0; part < parts; ++part) {
			size_t count = slot[part][rank];
			slot[part][rank] = at;
			at += count;
		}
	}
	start[keys] = total;
	// Packed (left << 32 | right), and left uninitialised: every slot is written once.
	std::unique_ptr<uint64_t[]> grouped(new uint64_t[total]);
	RunParts(parts, [&](size_t part) {
		auto [first, last] = stretch(part);
		auto &next = slot[part];
		for (size_t i = first; i < last; ++i) {
			auto [left, right] = pairs[i];
			grouped[next[ranks[left]]++] = (uint64_t(left) << 32) | right;
		}
	});
	std::vector<memory::Code> code_at(keys);
	for (memory::Code code = 0; code < keys; ++code) {
		code_at[ranks[code]] = code;
	}
	// Within a group, back into `pairs`: a large one through a bitmap of right
	// ranks, a small one by sorting. Groups are independent: threads take runs
	// of them holding about the same number of pairs each.
	size_t words = (keys + 63) / 64;
	parts = ThreadsFor(total);
	auto runs = BalancedRuns(start, parts);
	RunParts(parts, [&](size_t part) {
		std::vector<uint64_t> bits(words, 0);
		for (size_t group = runs[part]; group < runs[part + 1]; ++group) {
			size_t begin = start[group], end = start[group + 1], size = end - begin;
			auto out = pairs.begin() + std::ptrdiff_t(begin);
			if (size * 8 < words) {
				for (size_t i = begin; i < end; ++i) {
					*out++ = {memory::Code(grouped[i] >> 32), memory::Code(grouped[i])};
				}
				std::sort(pairs.begin() + std::ptrdiff_t(begin), out,
				          [&](const auto &a, const auto &b) { return ranks[a.second] < ranks[b.second]; });
				continue;
			}
			for (size_t i = begin; i < end; ++i) {
				auto rank = ranks[memory::Code(grouped[i])];
				bits[rank >> 6] |= uint64_t(1) << (rank & 63);
			}
			memory::Code left = code_at[group];
			for (size_t w = 0; w < words; ++w) {
				for (uint64_t word = bits[w]; word; word &= word - 1) {
					*out++ = {left, code_at[w * 64 + size_t(__builtin_ctzll(word))]};
				}
				bits[w] = 0;
			}
		}
	});
}

std::vector<std::pair<memory::Code, memory::Code>> MatrixPairsInKeyOrder(const memory::PairSet &matrix,
                                                                         const std::vector<memory::Code> &ranks) {
	size_t nodes = ranks.size(), row_words = matrix.RowWords();
	if (!matrix.Matrix() || matrix.Nodes() != nodes) {
		throw std::logic_error("drev: pairs in key order asked of other than a bit matrix over every key");
	}
	const uint64_t *words = matrix.Words();
	std::vector<memory::Code> code_at(nodes);
	for (memory::Code code = 0; code < nodes; ++code) {
		code_at[ranks[code]] = code;
	}
	// Each row's pairs counted, so that every run of rows knows where its pairs go.
	std::vector<size_t> start(nodes + 1, 0);
	size_t parts = ThreadsFor(nodes * row_words, size_t(1) << 16);
	RunParts(parts, [&](size_t part) {
		for (size_t rank = nodes * part / parts; rank < nodes * (part + 1) / parts; ++rank) {
			const uint64_t *row = words + size_t(code_at[rank]) * row_words;
			size_t count = 0;
			for (size_t w = 0; w < row_words; ++w) {
				count += size_t(std::popcount(row[w]));
			}
			start[rank + 1] = count;
		}
	});
	std::partial_sum(start.begin(), start.end(), start.begin());
	// The pages mapped by threads first: one thread mapping them one by one
	// costs more than writing them.
	std::vector<std::pair<memory::Code, memory::Code>> pairs;
	pairs.reserve(start[nodes]);
	parts = ThreadsFor(start[nodes]);
	auto *bytes = reinterpret_cast<unsigned char *>(pairs.data());
	size_t size = start[nodes] * sizeof(pairs[0]);
	if (parts > 1) {
		RunParts(parts, [&](size_t part) {
			std::memset(bytes + size * part / parts, 0, size * (part + 1) / parts - size * part / parts);
		});
	}
	pairs.resize(start[nodes]);
	auto runs = BalancedRuns(start, parts);
	size_t rank_words = (nodes + 63) / 64;
	RunParts(parts, [&](size_t part) {
		std::vector<uint64_t> bits(rank_words, 0);
		for (size_t rank = runs[part]; rank < runs[part + 1]; ++rank) {
			memory::Code left = code_at[rank];
			const uint64_t *row = words + size_t(left) * row_words;
			for (size_t w = 0; w < row_words; ++w) {
				for (uint64_t word = row[w]; word; word &= word - 1) {
					auto right = ranks[w * 64 + size_t(__builtin_ctzll(word))];
					bits[right >> 6] |= uint64_t(1) << (right & 63);
				}
			}
			auto out = pairs.begin() + std::ptrdiff_t(start[rank]);
			for (size_t w = 0; w < rank_words; ++w) {
				for (uint64_t word = bits[w]; word; word &= word - 1) {
					*out++ = {left, code_at[w * 64 + size_t(__builtin_ctzll(word))]};
				}
				bits[w] = 0;
			}
		}
	});
	return pairs;
}

RankedMatrix RankMatrix(const memory::PairSet &matrix, const std::vector<memory::Code> &ranks) {
	size_t nodes = ranks.size(), row_words = matrix.RowWords();
	if (!matrix.Matrix() || matrix.Nodes() != nodes) {
		throw std::logic_error("drev: a ranked matrix asked of other than a bit matrix over every key");
	}
	RankedMatrix ranked;
	ranked.nodes = nodes;
	ranked.row_words = (nodes + 63) / 64;
	ranked.code_at.resize(nodes);
	for (memory::Code code = 0; code < nodes; ++code) {
		ranked.code_at[ranks[code]] = code;
	}
	ranked.words.assign(nodes * ranked.row_words, 0);
	ranked.start.assign(nodes + 1, 0);
	const uint64_t *words = matrix.Words();
	bool identity = true;
	for (memory::Code code = 0; code < nodes && identity; ++code) {
		identity = ranks[code] == code;
	}
	if (identity && row_words == ranked.row_words) {
		// Codes given in key order: the rows as they stand, only counted.
		std::copy_n(words, nodes * row_words, ranked.words.data());
		size_t parts = ThreadsFor(nodes * row_words, size_t(1) << 16);
		RunParts(parts, [&](size_t part) {
			for (size_t row = nodes * part / parts; row < nodes * (part + 1) / parts; ++row) {
				size_t count = 0;
				for (size_t w = 0; w < row_words; ++w) {
					count += size_t(std::popcount(words[row * row_words + w]));
				}
				ranked.start[row + 1] = count;
			}
		});
		std::partial_sum(ranked.start.begin(), ranked.start.end(), ranked.start.begin());
		return ranked;
	}
	// Each ranked row is made from one row of the matrix: threads share none.
	size_t parts = ThreadsFor(nodes * row_words, size_t(1) << 14);
	RunParts(parts, [&](size_t part) {
		for (size_t rank = nodes * part / parts; rank < nodes * (part + 1) / parts; ++rank) {
			const uint64_t *row = words + size_t(ranked.code_at[rank]) * row_words;
			uint64_t *into = ranked.words.data() + rank * ranked.row_words;
			size_t count = 0;
			for (size_t w = 0; w < row_words; ++w) {
				for (uint64_t word = row[w]; word; word &= word - 1) {
					auto right = ranks[w * 64 + size_t(__builtin_ctzll(word))];
					into[right >> 6] |= uint64_t(1) << (right & 63);
					++count;
				}
			}
			ranked.start[rank + 1] = count;
		}
	});
	std::partial_sum(ranked.start.begin(), ranked.start.end(), ranked.start.begin());
	return ranked;
}

std::vector<std::pair<memory::Code, memory::Code>> RankedMatrix::List() const {
	std::vector<std::pair<memory::Code, memory::Code>> pairs;
	pairs.reserve(Pairs());
	Visit(0, Pairs(), [&](memory::Code left, memory::Code right) { pairs.emplace_back(left, right); });
	return pairs;
}

bool RebuildPays(size_t rows_after, size_t inserted, size_t removed) {
	return inserted * kIndexedWriteNs + removed * kIndexedDeleteNs > rows_after * kBulkRowNs + kRebuildFixedNs;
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
		if (column.default_value) {
			plan.finish.push_back(PrintCommand(drev::plan::SetDefault(build, column.name, *column.default_value)));
		}
		// The key's columns are NOT NULL by the key itself.
		if (!column.nullable && !in_key(column.name)) {
			plan.finish.push_back(PrintCommand(drev::plan::SetNotNull(build, column.name)));
		}
	}
	if (!key.empty()) {
		plan.finish.push_back(PrintCommand(drev::plan::AddPrimaryKey(build, key)));
	}
	plan.swap.push_back(PrintCommand(drev::plan::DropTable(table, false)));
	plan.swap.push_back(PrintCommand(drev::plan::RenameTable(build, table)));
	for (auto &index : shape.index_sql) {
		if (!index) {
			why = "an index of it has no definition to make it again from";
			return std::nullopt;
		}
		plan.swap.push_back(PrintCommand(drev::plan::CatalogText(*index)));
	}
	if (shape.comment) {
		plan.swap.push_back(PrintCommand(drev::plan::Comment(table, "", *shape.comment)));
	}
	for (auto &column : shape.columns) {
		if (column.comment) {
			plan.swap.push_back(PrintCommand(drev::plan::Comment(table, column.name, *column.comment)));
		}
	}
	return plan;
}

} // namespace drev::datalog
