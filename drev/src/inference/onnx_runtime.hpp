// The ONNX Runtime, opened at run time with dlopen, and sessions over models
// held in memory.
//
// The engine builds and loads without the runtime: its shared library (the one
// the `onnxruntime` Python wheel ships) is looked for only when a model runs or
// drev_has_onnxruntime() asks, at the path the setting
// drev_onnxruntime_override_path names (the library sets it from the installed
// package), else beside the engine's own file, else on the system's library
// path. The runtime's C API is a versioned table of functions; the engine asks
// for the version its declarations describe (inference/ort_api.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "inference/ort_api.hpp"

namespace drev::inference {

// No usable runtime library: the message names every place looked at and why
// each failed.
class RuntimeUnavailable : public std::runtime_error {
public:
	explicit RuntimeUnavailable(const std::string &message) : std::runtime_error(message) {
	}
};

// The runtime refused a model or a run; the message is the runtime's own.
class RuntimeError : public StageError<Stage::Inference> {
public:
	using StageError::StageError;
};

struct OnnxRuntime {
	std::string path;    // the file that was loaded
	std::string version; // as the runtime reports it, e.g. "1.30.0"
	const OrtApi *api = nullptr;
	OrtEnv *env = nullptr; // one per process, never released
};

// The files tried, in order: `override_path` alone when it is set (a directory
// stands for the versioned library files inside it), else the library beside
// the engine's own file, then the bare names for the system's search path.
std::vector<std::string> RuntimeCandidates(const std::string &override_path);

// The first candidate that loads and serves the API version declared. A
// library is loaded once per path for the life of the process; a failure is
// not remembered, so installing the runtime later is seen. Throws RuntimeUnavailable.
const OnnxRuntime &LoadRuntime(const std::string &override_path);

// Whether LoadRuntime would succeed; never throws.
bool RuntimeAvailable(const std::string &override_path) noexcept;

// A tensor's element type and shape as a model declares it (-1: a free axis).
struct TensorSpec {
	std::string name;
	ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
	std::vector<int64_t> shape;
};

// An input handed to Run: its data stays the caller's for the call.
struct TensorInput {
	std::string name;
	ONNXTensorElementDataType type;
	std::vector<int64_t> shape;
	void *data;
	size_t bytes;
};

// A float output copied out of the runtime.
struct FloatTensor {
	std::vector<int64_t> shape;
	std::vector<float> values;
};

// One model loaded from bytes (what was checked is what runs).
class OnnxSession {
public:
	OnnxSession(const OnnxRuntime &runtime, std::string_view model_bytes);
	~OnnxSession();
	OnnxSession(const OnnxSession &) = delete;
	OnnxSession &operator=(const OnnxSession &) = delete;

	const std::vector<TensorSpec> &Inputs() const {
		return inputs_;
	}
	const std::vector<TensorSpec> &Outputs() const {
		return outputs_;
	}
	// The declared input of that name, or null.
	const TensorSpec *FindInput(std::string_view name) const;
	const TensorSpec *FindOutput(std::string_view name) const;

	// Runs the model and returns the named float output. Throws RuntimeError.
	FloatTensor Run(const std::vector<TensorInput> &inputs, const std::string &output);

private:
	const OnnxRuntime &runtime_;
	OrtSession *session_ = nullptr;
	std::vector<TensorSpec> inputs_, outputs_;
};

} // namespace drev::inference
