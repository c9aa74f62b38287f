// The metadata an exported model carries beside its graph: the key/value pairs
// of the ONNX file's ModelProto (field 14, metadata_props), read straight off
// the protobuf bytes without the runtime.
//
// The export records there what the graph's frozen parts were built against
// (the predicted node type, its node count and feature width), so inference
// can refuse rows that no longer match them.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace drev::inference {

class ModelFormatError : public StageError<Stage::Inference> {
public:
	using StageError::StageError;
};

// The metadata entries of a serialized ModelProto (a later entry of one key
// wins). Throws ModelFormatError when the bytes are not a well-formed message.
std::map<std::string, std::string> ReadModelMetadata(std::string_view model_bytes);

// Keys the export writes.
inline constexpr const char *kMetaNodeType = "drev.node_type";
inline constexpr const char *kMetaNodeCount = "drev.node_count";
inline constexpr const char *kMetaFeatureCount = "drev.feature_count";

} // namespace drev::inference
