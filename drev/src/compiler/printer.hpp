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
std::string PrintCommand(const plan::Command &command);

} // namespace drev
