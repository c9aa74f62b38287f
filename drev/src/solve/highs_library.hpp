// The LP/MIP solver's shared library, loaded at run time with dlopen.
//
// The engine builds and loads without it: the library is looked for only when a
// problem is solved (or drev_has_highs() asks), beside the engine's own file by
// default, or at the path the setting drev_highs_library_path names. Only the
// part of its C API the engine calls is declared here, with the solver's
// integer type pinned to 32 bits; the loader checks the library agrees.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace drev::solve {

inline constexpr const char *kSettingHighsLibraryPath = "drev_highs_library_path";

// The solver's index type as the library was built (64-bit indices off).
using HighsInt = int32_t;

// The solver's C API functions the engine calls.
struct HighsApi {
	std::string path;    // the file that was loaded
	std::string version; // as the library reports it, e.g. "1.16.1"

	void *(*create)(void);
	void (*destroy)(void *highs);
	const char *(*version_text)(void);
	HighsInt (*get_sizeof_highs_int)(const void *highs);
	double (*get_infinity)(const void *highs);
	HighsInt (*pass_mip)(void *highs, HighsInt num_col, HighsInt num_row, HighsInt num_nz, HighsInt a_format,
	                     HighsInt sense, double offset, const double *col_cost, const double *col_lower,
	                     const double *col_upper, const double *row_lower, const double *row_upper,
	                     const HighsInt *a_start, const HighsInt *a_index, const double *a_value,
	                     const HighsInt *integrality);
	HighsInt (*set_bool_option)(void *highs, const char *option, HighsInt value);
	HighsInt (*set_int_option)(void *highs, const char *option, HighsInt value);
	HighsInt (*set_double_option)(void *highs, const char *option, double value);
	HighsInt (*set_string_option)(void *highs, const char *option, const char *value);
	HighsInt (*run)(void *highs);
	HighsInt (*get_model_status)(const void *highs);
	double (*get_objective_value)(const void *highs);
	HighsInt (*get_int_info)(const void *highs, const char *info, HighsInt *value);
	HighsInt (*get_double_info)(const void *highs, const char *info, double *value);
	HighsInt (*get_solution)(const void *highs, double *col_value, double *col_dual, double *row_value,
	                         double *row_dual);
	HighsInt (*get_basis)(const void *highs, HighsInt *col_status, HighsInt *row_status);
	// A basis to start from; null where the library has none (every solve starts cold).
	HighsInt (*set_basis)(void *highs, const HighsInt *col_status, const HighsInt *row_status) = nullptr;
	// Callbacks, for the solver to ask whether to stop; null where the library
	// has none.
	using Callback = void (*)(int type, const char *message, const void *data_out, void *data_in, void *user_data);
	HighsInt (*set_callback)(void *highs, Callback callback, void *user_data) = nullptr;
	HighsInt (*start_callback)(void *highs, int type) = nullptr;
	// Changing a loaded model in place; null where the library lacks any of
	// them (every solve then hands the solver its model whole).
	HighsInt (*change_cols_cost_by_set)(void *highs, HighsInt count, const HighsInt *set, const double *cost) = nullptr;
	HighsInt (*change_cols_bounds_by_set)(void *highs, HighsInt count, const HighsInt *set, const double *lower,
	                                      const double *upper) = nullptr;
	HighsInt (*change_rows_bounds_by_set)(void *highs, HighsInt count, const HighsInt *set, const double *lower,
	                                      const double *upper) = nullptr;
	HighsInt (*change_coeff)(void *highs, HighsInt row, HighsInt column, double value) = nullptr;
	HighsInt (*change_objective_offset)(void *highs, double offset) = nullptr;

	bool ChangesInPlace() const {
		return change_cols_cost_by_set && change_cols_bounds_by_set && change_rows_bounds_by_set && change_coeff &&
		       change_objective_offset;
	}
};

// No usable solver library: the message names every place looked at and why
// each failed.
class HighsUnavailable : public StageError<Stage::Solver> {
public:
	using StageError::StageError;
};

// The file names tried, in order: `override_path` alone when it is set (a
// directory stands for the library file inside it), else the library beside
// the engine's own file, then the bare name for the system's search path.
std::vector<std::string> HighsCandidates(const std::string &override_path);

// The first candidate that loads and agrees with the declarations above. A
// library is loaded once per path and kept for the life of the process; a
// failure is not remembered, so installing the library later is seen.
// Throws HighsUnavailable.
const HighsApi &LoadHighs(const std::string &override_path = "");

// Whether LoadHighs would succeed; never throws.
bool HighsAvailable(const std::string &override_path = "") noexcept;

} // namespace drev::solve
