// The part of the ONNX Runtime C API the engine calls, declared by us.
//
// The runtime ships as a shared library inside its Python wheel, without its C
// header, and the engine opens that library at run time. The runtime's API is a
// versioned table of function pointers that only ever grows at the end: a
// caller asks `OrtGetApiBase()->GetApi(version)` for the table as it stood at
// `version`, and every later release serves that prefix unchanged. We declare
// the table's first entries as they stand at version 13, with typed pointers
// for the calls we make and untyped slots for the rest, so the positions match
// the runtime's and nothing else is assumed.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// The table version these declarations describe.
inline constexpr uint32_t kOrtApiVersion = 13;

struct OrtEnv;
struct OrtStatus;
struct OrtMemoryInfo;
struct OrtSession;
struct OrtValue;
struct OrtRunOptions;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtSessionOptions;
struct OrtAllocator;

enum OrtErrorCode : int {
  ORT_OK = 0,
  ORT_FAIL = 1,
  ORT_INVALID_ARGUMENT = 2,
  ORT_NO_SUCHFILE = 3,
  ORT_NO_MODEL = 4,
  ORT_ENGINE_ERROR = 5,
  ORT_RUNTIME_EXCEPTION = 6,
  ORT_INVALID_PROTOBUF = 7,
  ORT_MODEL_LOADED = 8,
  ORT_NOT_IMPLEMENTED = 9,
  ORT_INVALID_GRAPH = 10,
  ORT_EP_FAIL = 11,
};

enum OrtLoggingLevel : int {
  ORT_LOGGING_LEVEL_VERBOSE = 0,
  ORT_LOGGING_LEVEL_INFO = 1,
  ORT_LOGGING_LEVEL_WARNING = 2,
  ORT_LOGGING_LEVEL_ERROR = 3,
  ORT_LOGGING_LEVEL_FATAL = 4,
};

enum ONNXTensorElementDataType : int {
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED = 0,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT = 1,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8 = 2,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8 = 3,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16 = 4,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16 = 5,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 = 6,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 = 7,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING = 8,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL = 9,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 = 10,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE = 11,
};

enum GraphOptimizationLevel : int {
  ORT_DISABLE_ALL = 0,
  ORT_ENABLE_BASIC = 1,
  ORT_ENABLE_EXTENDED = 2,
  ORT_ENABLE_ALL = 99,
};

enum OrtAllocatorType : int {
  OrtInvalidAllocator = -1,
  OrtDeviceAllocator = 0,
  OrtArenaAllocator = 1,
};

enum OrtMemType : int {
  OrtMemTypeCPUInput = -2,
  OrtMemTypeCPUOutput = -1,
  OrtMemTypeDefault = 0,
};

// A slot of the table the engine never calls; it only keeps the positions.
using OrtUnusedSlot = void (*)();

using OrtStatusPtr = OrtStatus*;

struct OrtApi {
  // 0-2: statuses
  OrtStatusPtr (*CreateStatus)(OrtErrorCode code, const char* msg) noexcept;
  OrtErrorCode (*GetErrorCode)(const OrtStatus* status) noexcept;
  const char* (*GetErrorMessage)(const OrtStatus* status) noexcept;
  // 3-6: environments
  OrtStatusPtr (*CreateEnv)(OrtLoggingLevel log_severity_level, const char* logid, OrtEnv** out) noexcept;
  OrtUnusedSlot CreateEnvWithCustomLogger;
  OrtUnusedSlot EnableTelemetryEvents;
  OrtUnusedSlot DisableTelemetryEvents;
  // 7-9: sessions
  OrtStatusPtr (*CreateSession)(const OrtEnv* env, const char* model_path, const OrtSessionOptions* options,
                                OrtSession** out) noexcept;
  OrtStatusPtr (*CreateSessionFromArray)(const OrtEnv* env, const void* model_data, size_t model_data_length,
                                         const OrtSessionOptions* options, OrtSession** out) noexcept;
  OrtStatusPtr (*Run)(OrtSession* session, const OrtRunOptions* run_options, const char* const* input_names,
                      const OrtValue* const* inputs, size_t input_len, const char* const* output_names,
                      size_t output_names_len, OrtValue** outputs) noexcept;
  // 10-25: session options
  OrtStatusPtr (*CreateSessionOptions)(OrtSessionOptions** options) noexcept;
  OrtUnusedSlot SetOptimizedModelFilePath;
  OrtUnusedSlot CloneSessionOptions;
  OrtUnusedSlot SetSessionExecutionMode;
  OrtUnusedSlot EnableProfiling;
  OrtUnusedSlot DisableProfiling;
  OrtUnusedSlot EnableMemPattern;
  OrtUnusedSlot DisableMemPattern;
  OrtUnusedSlot EnableCpuMemArena;
  OrtUnusedSlot DisableCpuMemArena;
  OrtUnusedSlot SetSessionLogId;
  OrtUnusedSlot SetSessionLogVerbosityLevel;
  OrtStatusPtr (*SetSessionLogSeverityLevel)(OrtSessionOptions* options, int session_log_severity_level) noexcept;
  OrtStatusPtr (*SetSessionGraphOptimizationLevel)(OrtSessionOptions* options,
                                                   GraphOptimizationLevel graph_optimization_level) noexcept;
  OrtStatusPtr (*SetIntraOpNumThreads)(OrtSessionOptions* options, int intra_op_num_threads) noexcept;
  OrtStatusPtr (*SetInterOpNumThreads)(OrtSessionOptions* options, int inter_op_num_threads) noexcept;
  // 26-29: custom operators
  OrtUnusedSlot CreateCustomOpDomain;
  OrtUnusedSlot CustomOpDomain_Add;
  OrtUnusedSlot AddCustomOpDomain;
  OrtUnusedSlot RegisterCustomOpsLibrary;
  // 30-38: a session's inputs and outputs
  OrtStatusPtr (*SessionGetInputCount)(const OrtSession* session, size_t* out) noexcept;
  OrtStatusPtr (*SessionGetOutputCount)(const OrtSession* session, size_t* out) noexcept;
  OrtUnusedSlot SessionGetOverridableInitializerCount;
  OrtStatusPtr (*SessionGetInputTypeInfo)(const OrtSession* session, size_t index, OrtTypeInfo** type_info) noexcept;
  OrtStatusPtr (*SessionGetOutputTypeInfo)(const OrtSession* session, size_t index,
                                           OrtTypeInfo** type_info) noexcept;
  OrtUnusedSlot SessionGetOverridableInitializerTypeInfo;
  OrtStatusPtr (*SessionGetInputName)(const OrtSession* session, size_t index, OrtAllocator* allocator,
                                      char** value) noexcept;
  OrtStatusPtr (*SessionGetOutputName)(const OrtSession* session, size_t index, OrtAllocator* allocator,
                                       char** value) noexcept;
  OrtUnusedSlot SessionGetOverridableInitializerName;
  // 39-47: run options
  OrtUnusedSlot CreateRunOptions;
  OrtUnusedSlot RunOptionsSetRunLogVerbosityLevel;
  OrtUnusedSlot RunOptionsSetRunLogSeverityLevel;
  OrtUnusedSlot RunOptionsSetRunTag;
  OrtUnusedSlot RunOptionsGetRunLogVerbosityLevel;
  OrtUnusedSlot RunOptionsGetRunLogSeverityLevel;
  OrtUnusedSlot RunOptionsGetRunTag;
  OrtUnusedSlot RunOptionsSetTerminate;
  OrtUnusedSlot RunOptionsUnsetTerminate;
  // 48-54: values
  OrtUnusedSlot CreateTensorAsOrtValue;
  OrtStatusPtr (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* p_data, size_t p_data_len,
                                                 const int64_t* shape, size_t shape_len,
                                                 ONNXTensorElementDataType type, OrtValue** out) noexcept;
  OrtStatusPtr (*IsTensor)(const OrtValue* value, int* out) noexcept;
  OrtStatusPtr (*GetTensorMutableData)(OrtValue* value, void** out) noexcept;
  OrtUnusedSlot FillStringTensor;
  OrtUnusedSlot GetStringTensorDataLength;
  OrtUnusedSlot GetStringTensorContent;
  // 55-56: type information
  OrtStatusPtr (*CastTypeInfoToTensorInfo)(const OrtTypeInfo* type_info,
                                           const OrtTensorTypeAndShapeInfo** out) noexcept;
  OrtUnusedSlot GetOnnxTypeFromTypeInfo;
  // 57-64: tensor types and shapes
  OrtUnusedSlot CreateTensorTypeAndShapeInfo;
  OrtUnusedSlot SetTensorElementType;
  OrtUnusedSlot SetDimensions;
  OrtStatusPtr (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info,
                                       ONNXTensorElementDataType* out) noexcept;
  OrtStatusPtr (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, size_t* out) noexcept;
  OrtStatusPtr (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, int64_t* dim_values,
                                size_t dim_values_length) noexcept;
  OrtUnusedSlot GetSymbolicDimensions;
  OrtStatusPtr (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo* info, size_t* out) noexcept;
  // 65-67: a value's type
  OrtStatusPtr (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out) noexcept;
  OrtUnusedSlot GetTypeInfo;
  OrtUnusedSlot GetValueType;
  // 68-74: memory descriptions
  OrtUnusedSlot CreateMemoryInfo;
  OrtStatusPtr (*CreateCpuMemoryInfo)(OrtAllocatorType type, OrtMemType mem_type, OrtMemoryInfo** out) noexcept;
  OrtUnusedSlot CompareMemoryInfo;
  OrtUnusedSlot MemoryInfoGetName;
  OrtUnusedSlot MemoryInfoGetId;
  OrtUnusedSlot MemoryInfoGetMemType;
  OrtUnusedSlot MemoryInfoGetType;
  // 75-78: allocators
  OrtUnusedSlot AllocatorAlloc;
  OrtStatusPtr (*AllocatorFree)(OrtAllocator* ort_allocator, void* p) noexcept;
  OrtUnusedSlot AllocatorGetInfo;
  OrtStatusPtr (*GetAllocatorWithDefaultOptions)(OrtAllocator** out) noexcept;
  // 79: symbolic dimensions
  OrtUnusedSlot AddFreeDimensionOverride;
  // 80-84: maps, sequences and opaque values
  OrtUnusedSlot GetValue;
  OrtUnusedSlot GetValueCount;
  OrtUnusedSlot CreateValue;
  OrtUnusedSlot CreateOpaqueValue;
  OrtUnusedSlot GetOpaqueValue;
  // 85-91: custom operator kernels
  OrtUnusedSlot KernelInfoGetAttribute_float;
  OrtUnusedSlot KernelInfoGetAttribute_int64;
  OrtUnusedSlot KernelInfoGetAttribute_string;
  OrtUnusedSlot KernelContext_GetInputCount;
  OrtUnusedSlot KernelContext_GetOutputCount;
  OrtUnusedSlot KernelContext_GetInput;
  OrtUnusedSlot KernelContext_GetOutput;
  // 92-100: releases
  void (*ReleaseEnv)(OrtEnv* input) noexcept;
  void (*ReleaseStatus)(OrtStatus* input) noexcept;
  void (*ReleaseMemoryInfo)(OrtMemoryInfo* input) noexcept;
  void (*ReleaseSession)(OrtSession* input) noexcept;
  void (*ReleaseValue)(OrtValue* input) noexcept;
  void (*ReleaseRunOptions)(OrtRunOptions* input) noexcept;
  void (*ReleaseTypeInfo)(OrtTypeInfo* input) noexcept;
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* input) noexcept;
  void (*ReleaseSessionOptions)(OrtSessionOptions* input) noexcept;
  // 101-129: custom domains, map and sequence types, profiling, model
  // metadata, shared thread pools, providers, string tensors
  OrtUnusedSlot Unused101To129[29];
  // 130: session settings by name
  OrtStatusPtr (*AddSessionConfigEntry)(OrtSessionOptions* options, const char* config_key,
                                        const char* config_value) noexcept;
  // Later entries are never read.
};

struct OrtApiBase {
  const OrtApi* (*GetApi)(uint32_t version) noexcept;
  const char* (*GetVersionString)() noexcept;
};

// The one symbol the runtime's library exports by name.
using OrtGetApiBaseFn = const OrtApiBase* (*)() noexcept;
inline constexpr const char* kOrtGetApiBaseSymbol = "OrtGetApiBase";

}  // extern "C"

// The slots above must sit where the runtime's table has them.
static_assert(offsetof(OrtApi, CreateEnv) == 3 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateSessionOptions) == 10 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionGetInputCount) == 30 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateTensorWithDataAsOrtValue) == 49 * sizeof(void*));
static_assert(offsetof(OrtApi, CastTypeInfoToTensorInfo) == 55 * sizeof(void*));
static_assert(offsetof(OrtApi, GetTensorTypeAndShape) == 65 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateCpuMemoryInfo) == 69 * sizeof(void*));
static_assert(offsetof(OrtApi, GetAllocatorWithDefaultOptions) == 78 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseEnv) == 92 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseSessionOptions) == 100 * sizeof(void*));
static_assert(offsetof(OrtApi, AddSessionConfigEntry) == 130 * sizeof(void*));
