// The rebuild both evaluators of recursive rules start from: what the heads
// derived last time taken away before deriving again.
#pragma once

#include <functional>
#include <string>

#include "datalog/program.hpp"

namespace drev {

// Takes away what the stratum's heads added last time (rows stored by hand
// stay); `exec` runs each statement on behalf of the rule named.
void RebuildStratum(const DatalogStratum &stratum,
                    const std::function<void(const std::string &rule, const std::string &sql)> &exec);

} // namespace drev
