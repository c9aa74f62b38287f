// The SQL printer: the one writer of SQL text in the engine. It turns a plan
// into one standalone SELECT statement (WITH allowed, no trailing semicolon),
// and a command (the statements the engine runs itself: creating, filling,
// updating, emptying and swapping tables) into its one statement, with every
// identifier quoted and every literal written from its checked value.
#pragma once

#include <string>

#include "compiler/command.hpp"
#include "compiler/plan.hpp"

namespace drev {

std::string PrintSql(const plan::Statement &statement);
// One value as the SQL it prints as inside a block: two values that print
// alike in one block are the same value (the passes compare them so).
std::string PrintValue(const plan::Scalar &scalar);
std::string PrintCommand(const plan::Command &command);

} // namespace drev
