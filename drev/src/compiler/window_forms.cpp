#include "compiler/window_forms.hpp"

#include <array>

namespace drev {

namespace {

constexpr std::array kForms {
    WindowForm {"rank", "rank", WindowShape::Ranking},
    WindowForm {"dense_rank", "dense_rank", WindowShape::Ranking},
    WindowForm {"percent_rank", "percent_rank", WindowShape::Ranking},
    WindowForm {"cume_dist", "cume_dist", WindowShape::Ranking},
    WindowForm {"row_number", "row_number", WindowShape::Ranking},
    WindowForm {"first_value", "first_value", WindowShape::Value},
    WindowForm {"last_value", "last_value", WindowShape::Value},
    WindowForm {"nth_value", "nth_value", WindowShape::Value},
    WindowForm {"cumsum_asc", "sum", WindowShape::Running},
    WindowForm {"cummax_asc", "max", WindowShape::Running},
    WindowForm {"cummin_asc", "min", WindowShape::Running},
    WindowForm {"sum_over", "sum", WindowShape::Partition},
    WindowForm {"avg_over", "avg", WindowShape::Partition},
    WindowForm {"min_over", "min", WindowShape::Partition},
    WindowForm {"max_over", "max", WindowShape::Partition},
    WindowForm {"count_over", "count", WindowShape::Partition},
    WindowForm {"lag", "lag", WindowShape::Offset},
    WindowForm {"lead", "lead", WindowShape::Offset},
};

} // namespace

const WindowForm *FindWindowForm(std::string_view name) {
	for (auto &form : kForms) {
		if (form.name == name) {
			return &form;
		}
	}
	return nullptr;
}

bool IsTopKind(std::string_view name) {
	return name == "top" || name == "bottom" || name == "top_distinct" || name == "bottom_distinct";
}

bool IsRollupLevel(std::string_view name) {
	return name == "grouping" || name == "grouping_id";
}

} // namespace drev
