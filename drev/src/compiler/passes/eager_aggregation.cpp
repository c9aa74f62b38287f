#include "compiler/passes/pass.hpp"

namespace drev {

bool RunEagerAggregation(plan::Statement &, PassContext &) {
	return false;
}

} // namespace drev
