// The one error type of the compiler: its message is for the user and begins "drev: ".
#pragma once

#include <stdexcept>
#include <string>

namespace drev {

class CompileError : public std::runtime_error {
public:
	explicit CompileError(const std::string &message) : std::runtime_error(message) {
	}
};

} // namespace drev
