// The SQL printer: the one writer of SQL text in the compiler. It turns a plan
// into one standalone SELECT statement (WITH allowed, no trailing semicolon),
// with every identifier quoted and every literal written from its checked value.
#pragma once

#include <string>

#include "compiler/plan.hpp"

namespace drev {

std::string PrintSql(const plan::Statement &statement);

} // namespace drev
