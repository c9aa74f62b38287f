#include "inference/onnx_runtime.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace drev::inference {

namespace {

inline constexpr const char *kSettingName = "drev_onnxruntime_override_path";

#if defined(__APPLE__)
constexpr const char *kBareNames[] = {"libonnxruntime.dylib"};
#else
constexpr const char *kBareNames[] = {"libonnxruntime.so.1", "libonnxruntime.so"};
#endif

bool IsDirectory(const std::string &path) {
	struct stat info {};
	return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The runtime's library files in `directory`, sorted: versioned names
// ("libonnxruntime.so.1.30.0") as the wheel ships them, and the plain one.
std::vector<std::string> LibraryFilesIn(const std::string &directory) {
	std::vector<std::string> found;
	DIR *dir = opendir(directory.c_str());
	if (!dir) {
		return found;
	}
	while (dirent *entry = readdir(dir)) {
		std::string name = entry->d_name;
		bool versioned = name.rfind("libonnxruntime.so.", 0) == 0;
		bool plain = name == "libonnxruntime.so" ||
		             (name.rfind("libonnxruntime", 0) == 0 && name.size() > 6 &&
		              name.compare(name.size() - 6, 6, ".dylib") == 0);
		if (versioned || plain) {
			found.push_back(directory + "/" + name);
		}
	}
	closedir(dir);
	std::sort(found.begin(), found.end());
	return found;
}

std::string OwnDirectory() {
	Dl_info info {};
	if (dladdr(reinterpret_cast<void *>(&RuntimeCandidates), &info) == 0 || !info.dli_fname) {
		return "";
	}
	std::string file = info.dli_fname;
	auto slash = file.rfind('/');
	return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

void Check(const OrtApi &api, OrtStatus *status, const std::string &what) {
	if (!status) {
		return;
	}
	std::string message = api.GetErrorMessage(status);
	api.ReleaseStatus(status);
	throw RuntimeError("drev: ONNX Runtime could not " + what + ": " + message);
}

std::unique_ptr<OnnxRuntime> Open(const std::string &path, std::string &why) {
	// RTLD_LOCAL: the runtime's symbols stay out of DuckDB's namespace (and
	// apart from a copy the Python package may have loaded itself).
	void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!handle) {
		const char *error = dlerror();
		why = error ? error : "could not be loaded";
		return nullptr;
	}
	auto get_base = reinterpret_cast<OrtGetApiBaseFn>(dlsym(handle, kOrtGetApiBaseSymbol));
	if (!get_base) {
		why = std::string("lacks the function ") + kOrtGetApiBaseSymbol;
		return nullptr;
	}
	const OrtApiBase *base = get_base();
	const OrtApi *api = base ? base->GetApi(kOrtApiVersion) : nullptr;
	if (!api) {
		why = "does not serve API version " + std::to_string(kOrtApiVersion);
		return nullptr;
	}
	auto runtime = std::make_unique<OnnxRuntime>();
	runtime->path = path;
	const char *version = base->GetVersionString ? base->GetVersionString() : nullptr;
	runtime->version = version ? version : "";
	runtime->api = api;
	OrtStatus *status = api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "drev", &runtime->env);
	if (status) {
		why = std::string("could not create its environment: ") + api->GetErrorMessage(status);
		api->ReleaseStatus(status);
		return nullptr;
	}
	return runtime;
}

std::mutex loaded_mutex;
// Loaded runtimes by the path asked for; never unloaded (the runtime keeps
// threads and static state alive).
std::map<std::string, std::unique_ptr<OnnxRuntime>> loaded;

TensorSpec ReadSpec(const OrtApi &api, OrtTypeInfo *info, std::string name) {
	TensorSpec spec;
	spec.name = std::move(name);
	const OrtTensorTypeAndShapeInfo *tensor = nullptr;
	OrtStatus *status = api.CastTypeInfoToTensorInfo(info, &tensor);
	if (status || !tensor) {
		if (status) {
			api.ReleaseStatus(status);
		}
		api.ReleaseTypeInfo(info);
		return spec; // not a tensor: type stays undefined
	}
	size_t rank = 0;
	Check(api, api.GetTensorElementType(tensor, &spec.type), "read a tensor's type");
	Check(api, api.GetDimensionsCount(tensor, &rank), "read a tensor's rank");
	spec.shape.assign(rank, 0);
	Check(api, api.GetDimensions(tensor, spec.shape.data(), rank), "read a tensor's shape");
	api.ReleaseTypeInfo(info);
	return spec;
}

} // namespace

std::vector<std::string> RuntimeCandidates(const std::string &override_path) {
	if (!override_path.empty()) {
		if (IsDirectory(override_path)) {
			auto files = LibraryFilesIn(override_path);
			return files.empty() ? std::vector<std::string> {override_path + "/" + kBareNames[0]} : files;
		}
		return {override_path};
	}
	std::vector<std::string> candidates;
	std::string own = OwnDirectory();
	if (!own.empty()) {
		for (auto &file : LibraryFilesIn(own)) {
			candidates.push_back(file);
		}
	}
	for (const char *name : kBareNames) {
		candidates.push_back(name);
	}
	return candidates;
}

const OnnxRuntime &LoadRuntime(const std::string &override_path) {
	std::lock_guard<std::mutex> guard(loaded_mutex);
	std::string reasons;
	for (const auto &candidate : RuntimeCandidates(override_path)) {
		auto found = loaded.find(candidate);
		if (found != loaded.end()) {
			return *found->second;
		}
		std::string why;
		auto runtime = Open(candidate, why);
		if (runtime) {
			return *loaded.emplace(candidate, std::move(runtime)).first->second;
		}
		reasons += "\n  " + candidate + ": " + why;
	}
	std::string how = override_path.empty()
	                      ? std::string("install the onnxruntime package, or set ") + kSettingName +
	                            " to the library's path"
	                      : std::string("check the setting ") + kSettingName;
	throw RuntimeUnavailable("drev: no usable ONNX Runtime library was found; looked at:" + reasons + "\n" + how);
}

bool RuntimeAvailable(const std::string &override_path) noexcept {
	try {
		LoadRuntime(override_path);
		return true;
	} catch (...) {
		return false;
	}
}

OnnxSession::OnnxSession(const OnnxRuntime &runtime, std::string_view model_bytes) : runtime_(runtime) {
	const OrtApi &api = *runtime.api;
	OrtSessionOptions *options = nullptr;
	Check(api, api.CreateSessionOptions(&options), "create session options");
	auto release_options = [&] { api.ReleaseSessionOptions(options); };
	try {
		Check(api, api.SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL), "set the optimisation level");
		Check(api, api.SetSessionLogSeverityLevel(options, ORT_LOGGING_LEVEL_ERROR), "set the log level");
		// The runtime's threads wait for work asleep, not spinning: they share
		// the process with the database's own threads, which the spinning
		// starves (several times slower on a busy machine), and the answers
		// are the same.
		Check(api, api.AddSessionConfigEntry(options, "session.intra_op.allow_spinning", "0"),
		      "set how its threads wait");
		Check(api, api.CreateSessionFromArray(runtime.env, model_bytes.data(), model_bytes.size(), options, &session_),
		      "load the model");
	} catch (...) {
		release_options();
		throw;
	}
	release_options();
	try {
		OrtAllocator *allocator = nullptr;
		Check(api, api.GetAllocatorWithDefaultOptions(&allocator), "get its allocator");
		auto read = [&](bool input) {
			size_t count = 0;
			Check(api, input ? api.SessionGetInputCount(session_, &count) : api.SessionGetOutputCount(session_, &count),
			      "count the model's tensors");
			std::vector<TensorSpec> specs;
			for (size_t i = 0; i < count; ++i) {
				char *raw_name = nullptr;
				Check(api,
				      input ? api.SessionGetInputName(session_, i, allocator, &raw_name)
				            : api.SessionGetOutputName(session_, i, allocator, &raw_name),
				      "read a tensor's name");
				std::string name = raw_name ? raw_name : "";
				if (raw_name) {
					Check(api, api.AllocatorFree(allocator, raw_name), "free a name");
				}
				OrtTypeInfo *info = nullptr;
				Check(api,
				      input ? api.SessionGetInputTypeInfo(session_, i, &info)
				            : api.SessionGetOutputTypeInfo(session_, i, &info),
				      "read a tensor's type");
				specs.push_back(ReadSpec(api, info, std::move(name)));
			}
			return specs;
		};
		inputs_ = read(true);
		outputs_ = read(false);
	} catch (...) {
		api.ReleaseSession(session_);
		throw;
	}
}

OnnxSession::~OnnxSession() {
	if (session_) {
		runtime_.api->ReleaseSession(session_);
	}
}

const TensorSpec *OnnxSession::FindInput(std::string_view name) const {
	for (const auto &spec : inputs_) {
		if (spec.name == name) {
			return &spec;
		}
	}
	return nullptr;
}

const TensorSpec *OnnxSession::FindOutput(std::string_view name) const {
	for (const auto &spec : outputs_) {
		if (spec.name == name) {
			return &spec;
		}
	}
	return nullptr;
}

FloatTensor OnnxSession::Run(const std::vector<TensorInput> &inputs, const std::string &output) {
	const OrtApi &api = *runtime_.api;
	OrtMemoryInfo *memory = nullptr;
	Check(api, api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory), "describe host memory");
	std::vector<OrtValue *> values;
	OrtValue *result = nullptr;
	auto release = [&] {
		for (OrtValue *value : values) {
			api.ReleaseValue(value);
		}
		if (result) {
			api.ReleaseValue(result);
		}
		api.ReleaseMemoryInfo(memory);
	};
	try {
		std::vector<const char *> names;
		for (const TensorInput &input : inputs) {
			OrtValue *value = nullptr;
			Check(api,
			      api.CreateTensorWithDataAsOrtValue(memory, input.data, input.bytes, input.shape.data(),
			                                         input.shape.size(), input.type, &value),
			      "wrap the input " + input.name);
			values.push_back(value);
			names.push_back(input.name.c_str());
		}
		const char *output_name = output.c_str();
		Check(api,
		      api.Run(session_, nullptr, names.data(), values.data(), values.size(), &output_name, 1, &result),
		      "run the model");
		OrtTensorTypeAndShapeInfo *shape_info = nullptr;
		Check(api, api.GetTensorTypeAndShape(result, &shape_info), "read the output's shape");
		FloatTensor out;
		ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
		size_t rank = 0, count = 0;
		OrtStatus *status = api.GetTensorElementType(shape_info, &type);
		if (!status) {
			status = api.GetDimensionsCount(shape_info, &rank);
		}
		if (!status) {
			out.shape.assign(rank, 0);
			status = api.GetDimensions(shape_info, out.shape.data(), rank);
		}
		if (!status) {
			status = api.GetTensorShapeElementCount(shape_info, &count);
		}
		api.ReleaseTensorTypeAndShapeInfo(shape_info);
		Check(api, status, "read the output's shape");
		if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
			throw RuntimeError("drev: the model's output " + output + " is not a float tensor");
		}
		void *data = nullptr;
		Check(api, api.GetTensorMutableData(result, &data), "read the output");
		const auto *floats = static_cast<const float *>(data);
		out.values.assign(floats, floats + count);
		release();
		return out;
	} catch (...) {
		release();
		throw;
	}
}

} // namespace drev::inference
