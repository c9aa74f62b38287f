#include "compiler/passes/pass.hpp"

namespace drev {

bool RunExistsUnnesting(plan::Statement &, PassContext &) {
	return false;
}

} // namespace drev
