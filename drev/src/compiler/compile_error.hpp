// The one error type of the compiler: its message is for the user and begins "drev: ".
#pragma once

#include <stdexcept>
#include <string>

#include "common/error.hpp"

namespace drev {

class CompileError : public StageError<Stage::Compiler> {
public:
	using StageError::StageError;
};

} // namespace drev
