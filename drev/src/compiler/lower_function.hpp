// Lowering of a call of a function of the vocabulary into the plan.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "compiler/bound.hpp"
#include "compiler/function_vocabulary.hpp"
#include "compiler/plan.hpp"

namespace drev {

// Checks SQL text before it is embedded (one SELECT statement) and returns it.
using SqlTextCheck = std::function<std::string(const std::string &sql, const std::string &context)>;

// The call of a scalar function of the vocabulary over its lowered arguments,
// as the plan scalar its form builds (see function_vocabulary.def). Refuses
// arguments its form cannot take.
plan::ScalarPtr LowerVocabularyCall(const FunctionInfo &function, const bound::Expr &call,
                                    std::vector<plan::ScalarPtr> args, const SqlTextCheck &checked_sql);

} // namespace drev
