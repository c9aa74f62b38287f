// One instance of the solver library and the steps of a run on it, shared by
// a one-off solve (lp_model.cpp) and an instance kept between solves
// (live_solver.cpp).
#pragma once

#include <string>

#include "solve/highs_library.hpp"
#include "solve/lp_model.hpp"

namespace drev::solve {

// Owns one solver instance, destroyed with the object.
class HighsInstance {
public:
	explicit HighsInstance(const HighsApi &api);
	~HighsInstance();
	HighsInstance(const HighsInstance &) = delete;
	HighsInstance &operator=(const HighsInstance &) = delete;

	void *get() const {
		return highs_;
	}
	const HighsApi &api() const {
		return api_;
	}
	// The solver's infinity: bounds past it are handed over as it.
	double Infinity() const;
	// Throws std::invalid_argument when the solver refuses the option.
	void SetOption(const char *name, bool value);
	void SetOption(const char *name, double value);
	void SetOption(const char *name, HighsInt value);
	void SetOption(const char *name, const char *value);

private:
	const HighsApi &api_;
	void *highs_;
};

// Sets every option a run reads, also those a kept instance was given by an
// earlier run (an unlimited time, presolve on), so no run inherits another's.
void ConfigureRun(HighsInstance &highs, const SolveOptions &options, bool presolve);

// Hands `model` over whole, replacing any model the instance held. Throws
// std::invalid_argument when the solver refuses it.
void LoadModel(HighsInstance &highs, const LpModel &model);

// Runs the loaded model and reads its solution. `start` is tried first when it
// fits the model's shape (a MIP ignores it). Throws InterruptedError when the
// run was stopped on request.
Solution RunLoaded(HighsInstance &highs, const LpModel &model, const SolverBasis *start);

// Throws std::invalid_argument on a time limit that is NaN or negative.
void RequireTimeLimit(const SolveOptions &options);

// The value `value` is handed over as: clamped within the solver's infinity.
double Clamp(double value, double infinity);

} // namespace drev::solve
