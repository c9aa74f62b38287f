// A protobuf walker for the top level of an ONNX ModelProto: every field is
// skipped by its wire type except metadata_props, whose entries are read.
#include "inference/onnx_metadata.hpp"

#include <cstdint>

namespace drev::inference {

namespace {

constexpr uint64_t kMetadataPropsField = 14;

class Reader {
public:
	explicit Reader(std::string_view bytes) : bytes_(bytes) {
	}

	bool Done() const {
		return at_ >= bytes_.size();
	}

	uint64_t Varint() {
		uint64_t value = 0;
		for (int shift = 0; shift < 64; shift += 7) {
			if (at_ >= bytes_.size()) {
				throw ModelFormatError("drev: the model file ends inside a number");
			}
			auto byte = static_cast<unsigned char>(bytes_[at_++]);
			value |= uint64_t(byte & 0x7f) << shift;
			if (!(byte & 0x80)) {
				return value;
			}
		}
		throw ModelFormatError("drev: the model file holds a number longer than 64 bits");
	}

	std::string_view Bytes(uint64_t size) {
		if (size > bytes_.size() - at_) {
			throw ModelFormatError("drev: the model file ends inside a field");
		}
		auto out = bytes_.substr(at_, size);
		at_ += size;
		return out;
	}

	// Skips a field of `wire` type whose tag was read.
	void Skip(uint64_t wire) {
		switch (wire) {
		case 0:
			Varint();
			return;
		case 1:
			Bytes(8);
			return;
		case 2:
			Bytes(Varint());
			return;
		case 5:
			Bytes(4);
			return;
		default:
			throw ModelFormatError("drev: the model file is not an ONNX model (wire type " + std::to_string(wire) +
			                       ")");
		}
	}

private:
	std::string_view bytes_;
	size_t at_ = 0;
};

std::pair<std::string, std::string> ReadEntry(std::string_view bytes) {
	Reader reader(bytes);
	std::pair<std::string, std::string> entry;
	while (!reader.Done()) {
		uint64_t tag = reader.Varint();
		uint64_t field = tag >> 3, wire = tag & 7;
		if ((field == 1 || field == 2) && wire == 2) {
			(field == 1 ? entry.first : entry.second) = std::string(reader.Bytes(reader.Varint()));
		} else {
			reader.Skip(wire);
		}
	}
	return entry;
}

} // namespace

std::map<std::string, std::string> ReadModelMetadata(std::string_view model_bytes) {
	Reader reader(model_bytes);
	std::map<std::string, std::string> metadata;
	while (!reader.Done()) {
		uint64_t tag = reader.Varint();
		uint64_t field = tag >> 3, wire = tag & 7;
		if (field == kMetadataPropsField && wire == 2) {
			auto entry = ReadEntry(reader.Bytes(reader.Varint()));
			metadata[entry.first] = entry.second;
		} else {
			reader.Skip(wire);
		}
	}
	return metadata;
}

} // namespace drev::inference
