#include "solve/highs_library.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>

namespace drev::solve {

namespace {

// The file beside the extension is versioned on Linux: inside the Python
// package a file ending in ".so" is taken for an extension module by the
// interpreter's module finders. The system's library path is searched under
// the unversioned name, as a development install provides it.
#if defined(__APPLE__)
constexpr const char *kLibraryFileName = "libhighs.dylib";
constexpr const char *kSystemLibraryName = "libhighs.dylib";
#else
constexpr const char *kLibraryFileName = "libhighs.so.1";
constexpr const char *kSystemLibraryName = "libhighs.so";
#endif

bool IsDirectory(const std::string &path) {
	struct stat info {};
	return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The directory of the shared object this code is linked into (the engine's
// extension file), or "" when the loader cannot say.
std::string OwnDirectory() {
	Dl_info info {};
	if (dladdr(reinterpret_cast<void *>(&HighsCandidates), &info) == 0 || !info.dli_fname) {
		return "";
	}
	std::string file = info.dli_fname;
	auto slash = file.rfind('/');
	return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

template <class Function>
void Bind(void *handle, const char *symbol, Function &slot, std::vector<std::string> &missing) {
	void *address = dlsym(handle, symbol);
	if (!address) {
		missing.push_back(symbol);
	}
	slot = reinterpret_cast<Function>(address);
}

// The library at `path` with every function bound, or the reason it is unusable.
std::unique_ptr<HighsApi> Open(const std::string &path, std::string &why) {
	// RTLD_LOCAL: the solver's C++ symbols stay out of DuckDB's namespace.
	void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!handle) {
		const char *error = dlerror();
		why = error ? error : "could not be loaded";
		return nullptr;
	}
	auto api = std::make_unique<HighsApi>();
	std::vector<std::string> missing;
	Bind(handle, "Highs_create", api->create, missing);
	Bind(handle, "Highs_destroy", api->destroy, missing);
	Bind(handle, "Highs_version", api->version_text, missing);
	Bind(handle, "Highs_getSizeofHighsInt", api->get_sizeof_highs_int, missing);
	Bind(handle, "Highs_getInfinity", api->get_infinity, missing);
	Bind(handle, "Highs_passMip", api->pass_mip, missing);
	Bind(handle, "Highs_setBoolOptionValue", api->set_bool_option, missing);
	Bind(handle, "Highs_setIntOptionValue", api->set_int_option, missing);
	Bind(handle, "Highs_setDoubleOptionValue", api->set_double_option, missing);
	Bind(handle, "Highs_setStringOptionValue", api->set_string_option, missing);
	Bind(handle, "Highs_run", api->run, missing);
	Bind(handle, "Highs_getModelStatus", api->get_model_status, missing);
	Bind(handle, "Highs_getObjectiveValue", api->get_objective_value, missing);
	Bind(handle, "Highs_getIntInfoValue", api->get_int_info, missing);
	Bind(handle, "Highs_getDoubleInfoValue", api->get_double_info, missing);
	Bind(handle, "Highs_getSolution", api->get_solution, missing);
	Bind(handle, "Highs_getBasis", api->get_basis, missing);
	// Optional: a library without callbacks still solves, only not interruptibly.
	std::vector<std::string> optional;
	Bind(handle, "Highs_setCallback", api->set_callback, optional);
	Bind(handle, "Highs_startCallback", api->start_callback, optional);
	if (!optional.empty()) {
		api->set_callback = nullptr;
		api->start_callback = nullptr;
	}
	std::vector<std::string> no_changes;
	Bind(handle, "Highs_changeColsCostBySet", api->change_cols_cost_by_set, no_changes);
	Bind(handle, "Highs_changeColsBoundsBySet", api->change_cols_bounds_by_set, no_changes);
	Bind(handle, "Highs_changeRowsBoundsBySet", api->change_rows_bounds_by_set, no_changes);
	Bind(handle, "Highs_changeCoeff", api->change_coeff, no_changes);
	Bind(handle, "Highs_changeObjectiveOffset", api->change_objective_offset, no_changes);
	std::vector<std::string> no_warm_start;
	Bind(handle, "Highs_setBasis", api->set_basis, no_warm_start);
	if (!missing.empty()) {
		// The handle stays open: closing a C++ library with live static state is not safe.
		why = "lacks the C API function " + missing.front();
		return nullptr;
	}
	void *probe = api->create();
	if (!probe) {
		why = "could not create a solver instance";
		return nullptr;
	}
	HighsInt width = api->get_sizeof_highs_int(probe);
	api->destroy(probe);
	if (width != static_cast<HighsInt>(sizeof(HighsInt))) {
		why = "was built with " + std::to_string(width * 8) + "-bit indices; the engine needs " +
		      std::to_string(sizeof(HighsInt) * 8);
		return nullptr;
	}
	api->path = path;
	const char *version = api->version_text();
	api->version = version ? version : "";
	return api;
}

std::mutex loaded_mutex;
// Loaded libraries by the path asked for; never unloaded (see Open).
std::map<std::string, std::unique_ptr<HighsApi>> loaded;

} // namespace

std::vector<std::string> HighsCandidates(const std::string &override_path) {
	if (!override_path.empty()) {
		if (IsDirectory(override_path)) {
			return {override_path + "/" + kLibraryFileName};
		}
		return {override_path};
	}
	std::vector<std::string> candidates;
	std::string own = OwnDirectory();
	if (!own.empty()) {
		candidates.push_back(own + "/" + kLibraryFileName);
	}
	candidates.push_back(kSystemLibraryName);
	return candidates;
}

const HighsApi &LoadHighs(const std::string &override_path) {
	std::lock_guard<std::mutex> guard(loaded_mutex);
	std::string reasons;
	for (const auto &candidate : HighsCandidates(override_path)) {
		auto found = loaded.find(candidate);
		if (found != loaded.end()) {
			return *found->second;
		}
		std::string why;
		auto api = Open(candidate, why);
		if (api) {
			return *loaded.emplace(candidate, std::move(api)).first->second;
		}
		reasons += "\n  " + candidate + ": " + why;
	}
	std::string how = override_path.empty()
	                      ? std::string("set ") + kSettingHighsLibraryPath + " to the library's path, or reinstall the package"
	                      : std::string("check the setting ") + kSettingHighsLibraryPath;
	throw HighsUnavailable("drev: no usable LP/MIP solver library (HiGHS) was found; looked at:" + reasons + "\n" +
	                       how);
}

bool HighsAvailable(const std::string &override_path) noexcept {
	try {
		LoadHighs(override_path);
		return true;
	} catch (...) {
		return false;
	}
}

} // namespace drev::solve
