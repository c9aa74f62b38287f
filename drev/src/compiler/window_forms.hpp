// The window functions the compiler knows and the shape of each: which
// children its node carries and which SQL window it becomes. The names the
// library's window classes write beside the vocabulary's (cumsum_asc,
// sum_over, ...) are here too, and the per-group top kinds.
#pragma once

#include <cstdint>
#include <string_view>

namespace drev {

enum class WindowShape : uint8_t {
	Ranking,   // name() over the partition and order: rank, dense_rank, percent_rank, cume_dist, row_number
	Value,     // first_value / last_value / nth_value(argument[, index]) over the whole partition
	Running,   // an aggregate from the partition's first row to the current one: cumsum, cummax, cummin
	Partition, // an aggregate over the whole partition: sum_over, avg_over, ...
	Offset,    // lag / lead(argument, offset[, default])
};

struct WindowForm {
	std::string_view name;     // as written in the AST text
	std::string_view sql_name; // the SQL window or aggregate function
	WindowShape shape;
};

// The window form of that name (exact, lower case), or nullptr.
const WindowForm *FindWindowForm(std::string_view name);

// top, bottom, top_distinct, bottom_distinct: the kinds of a per-group limit.
bool IsTopKind(std::string_view name);

// grouping, grouping_id: which rollup level a grouped row belongs to. Their
// values exist only after grouping, as an aggregate's do.
bool IsRollupLevel(std::string_view name);

} // namespace drev
