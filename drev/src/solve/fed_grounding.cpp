#include "solve/fed_grounding.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace drev::solve {

namespace {

constexpr char kMagic[4] = {'D', 'R', 'F', '1'};

template <class T>
void Put(std::string &out, T value) {
	out.append(reinterpret_cast<const char *>(&value), sizeof(T));
}

// Reads a BLOB front to back, refusing a read past its end.
class BlobReader {
public:
	explicit BlobReader(std::string_view blob) : blob_(blob) {
	}

	template <class T>
	T Take() {
		T value;
		std::memcpy(&value, Bytes(sizeof(T)).data(), sizeof(T));
		return value;
	}

	std::string_view Bytes(size_t count) {
		if (count > blob_.size() - at_) {
			throw std::invalid_argument("drev: the grounding's rows are cut short");
		}
		std::string_view bytes = blob_.substr(at_, count);
		at_ += count;
		return bytes;
	}

	bool AtEnd() const {
		return at_ == blob_.size();
	}

	size_t Left() const {
		return blob_.size() - at_;
	}

private:
	std::string_view blob_;
	size_t at_ = 0;
};

void SetBit(std::vector<uint64_t> &bits, size_t row) {
	bits[row / 64] |= uint64_t(1) << (row % 64);
}

} // namespace

std::string EncodeFedRows(std::map<int32_t, std::vector<FedRow>> &rows) {
	std::string out(kMagic, sizeof(kMagic));
	Put<uint32_t>(out, static_cast<uint32_t>(rows.size()));
	for (auto &[tag, query] : rows) {
		std::sort(query.begin(), query.end());
		uint32_t columns = query.empty() ? 0 : static_cast<uint32_t>(query.front().keys.size());
		Put<int32_t>(out, tag);
		Put<uint32_t>(out, columns);
		Put<uint64_t>(out, query.size());
		for (const FedRow &row : query) {
			if (row.keys.size() != columns) {
				throw std::invalid_argument("drev: the rows of one grounding query differ in their columns");
			}
			for (const auto &key : row.keys) {
				Put<uint8_t>(out, key ? 1 : 0);
				if (key) {
					Put<uint32_t>(out, static_cast<uint32_t>(key->size()));
					out += *key;
				}
			}
			Put<uint8_t>(out, row.coefficient ? 1 : 0);
			if (row.coefficient) {
				Put<double>(out, *row.coefficient);
			}
		}
	}
	return out;
}

FedGrounding DecodeFedRows(std::string_view blob) {
	BlobReader reader(blob);
	if (reader.Bytes(sizeof(kMagic)) != std::string_view(kMagic, sizeof(kMagic))) {
		throw std::invalid_argument("drev: the grounding's rows are not rows " + std::string(kFeedFunction) +
		                            " gathered");
	}
	FedGrounding fed;
	uint32_t queries = reader.Take<uint32_t>();
	for (uint32_t q = 0; q < queries; ++q) {
		int32_t tag = reader.Take<int32_t>();
		FedQuery &query = fed.queries[tag];
		if (query.rows || !query.texts.empty()) {
			throw std::invalid_argument("drev: the grounding's rows name one query twice");
		}
		query.columns = reader.Take<uint32_t>();
		query.rows = reader.Take<uint64_t>();
		// Every row takes at least a byte a column and one for its coefficient.
		if (query.rows > reader.Left() / (query.columns + 1)) {
			throw std::invalid_argument("drev: the grounding's rows are cut short");
		}
		size_t words = (query.rows + 63) / 64;
		query.texts.assign(query.columns, std::vector<std::string>(query.rows));
		query.validity.assign(query.columns, std::vector<uint64_t>(words, 0));
		query.coefficients.assign(query.rows, 0.0);
		query.coefficient_validity.assign(words, 0);
		for (size_t r = 0; r < query.rows; ++r) {
			for (size_t c = 0; c < query.columns; ++c) {
				if (reader.Take<uint8_t>()) {
					query.texts[c][r] = std::string(reader.Bytes(reader.Take<uint32_t>()));
					SetBit(query.validity[c], r);
				}
			}
			if (reader.Take<uint8_t>()) {
				query.coefficients[r] = reader.Take<double>();
				SetBit(query.coefficient_validity, r);
			}
		}
		query.views.resize(query.columns);
		for (size_t c = 0; c < query.columns; ++c) {
			query.views[c].assign(query.texts[c].begin(), query.texts[c].end());
		}
	}
	if (!reader.AtEnd()) {
		throw std::invalid_argument("drev: the grounding's rows run on past their last query");
	}
	return fed;
}

std::string FeedSql(const std::vector<std::string> &texts, const std::vector<size_t> &columns,
                    const std::vector<bool> &coefficient) {
	std::string rows;
	for (size_t i = 0; i < texts.size(); ++i) {
		std::string names, keys;
		for (size_t c = 0; c < columns[i]; ++c) {
			std::string name = "drev_c" + std::to_string(c);
			names += (c ? ", " : "") + name;
			keys += (c ? ", " : "") + std::string("CAST(") + name + " AS VARCHAR)";
		}
		if (coefficient[i]) {
			names += std::string(names.empty() ? "" : ", ") + "drev_coefficient";
		}
		std::string value = coefficient[i] ? "CAST(drev_coefficient AS DOUBLE)" : "NULL::DOUBLE";
		rows += i ? " UNION ALL " : "";
		rows += "SELECT " + std::to_string(i) + "::INTEGER, [" + keys + "]::VARCHAR[], " + value + " FROM (" +
		        texts[i] + ") AS drev_rows_" + std::to_string(i) + (names.empty() ? "" : "(" + names + ")");
	}
	if (rows.empty()) {
		rows = "SELECT NULL::INTEGER, NULL::VARCHAR[], NULL::DOUBLE WHERE false";
	}
	return "SELECT " + std::string(kFeedFunction) + "(drev_tag, drev_keys, drev_value) FROM (" + rows +
	       ") AS drev_feed(drev_tag, drev_keys, drev_value)";
}

} // namespace drev::solve
