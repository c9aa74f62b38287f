// A decision variable's instance keys in column order. A key of one integer
// column is kept as its integers: a million of them are read, checked for
// repeats and matched to terms without a text each, and written out as text
// only when the answer is (its decimal digits, as DuckDB writes the integer).
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drev::solve {

class KeyList {
public:
	KeyList() = default;
	explicit KeyList(std::vector<std::string> texts) : texts_(std::move(texts)) {
	}
	static KeyList Integers(std::vector<int64_t> integers) {
		KeyList list;
		list.integral_ = true;
		list.integers_ = std::move(integers);
		return list;
	}

	size_t size() const {
		return integral_ ? integers_.size() : texts_.size();
	}
	bool integral() const {
		return integral_;
	}
	// Only for an integral list.
	int64_t Integer(size_t at) const {
		return integers_[at];
	}
	const std::vector<int64_t> &integers() const {
		return integers_;
	}

	// Key `at` as text; an integer is written into `scratch`, which the view
	// then points into.
	std::string_view Text(size_t at, std::string &scratch) const {
		if (!integral_) {
			return texts_[at];
		}
		return IntegerText(integers_[at], scratch);
	}
	std::string TextAt(size_t at) const {
		std::string scratch;
		return std::string(Text(at, scratch));
	}
	std::vector<std::string> Texts() const {
		std::vector<std::string> out;
		out.reserve(size());
		for (size_t i = 0; i < size(); ++i) {
			out.push_back(TextAt(i));
		}
		return out;
	}

	// The same keys in the same order (a list the grounding kept, or one read
	// again from rows that did not change).
	bool operator==(const KeyList &other) const {
		return integral_ == other.integral_ && integers_ == other.integers_ && texts_ == other.texts_;
	}

	size_t Bytes() const {
		size_t bytes = integers_.size() * sizeof(int64_t);
		for (auto &text : texts_) {
			bytes += sizeof(text) + text.size();
		}
		return bytes;
	}

	static std::string_view IntegerText(int64_t value, std::string &scratch) {
		scratch.resize(24);
		auto [end, error] = std::to_chars(scratch.data(), scratch.data() + scratch.size(), value);
		(void)error; // 24 characters hold every int64
		return std::string_view(scratch.data(), static_cast<size_t>(end - scratch.data()));
	}

private:
	bool integral_ = false;
	std::vector<std::string> texts_;
	std::vector<int64_t> integers_;
};

} // namespace drev::solve
