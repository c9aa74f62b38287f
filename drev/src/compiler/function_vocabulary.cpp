// Lookup in the function vocabulary.
#include "compiler/function_vocabulary.hpp"

namespace drev {

namespace {

constexpr FunctionInfo kFunctions[] = {
#define DREV_FUNCTION(name, sql_name, kind, min_args, max_args, form)                                                \
	FunctionInfo {name, sql_name, FunctionKind::kind, min_args, max_args, FunctionForm::form},
#include "compiler/function_vocabulary.def"
#undef DREV_FUNCTION
};

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
	if (a.size() != b.size()) {
		return false;
	}
	for (size_t i = 0; i < a.size(); ++i) {
		char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
		if (x != b[i]) {
			return false;
		}
	}
	return true;
}

} // namespace

const FunctionInfo *FindFunction(std::string_view name) {
	for (auto &function : kFunctions) {
		if (EqualsIgnoringCase(name, function.name)) {
			return &function;
		}
	}
	return nullptr;
}

bool IsAggregate(std::string_view name) {
	const FunctionInfo *function = FindFunction(name);
	return function && function->kind == FunctionKind::Aggregate;
}

std::span<const FunctionInfo> AllFunctions() {
	return kFunctions;
}

} // namespace drev
