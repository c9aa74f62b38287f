// A walk over Well-Known Binary that reads counts and coordinates, and writes WKT when asked.
#include "geometry/wkb_shape.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ivm/values.hpp"

namespace drev::geometry {

namespace {

struct WkbFaultFound {
	std::string what;
};

constexpr const char *kKindNames[] = {"",           "POINT",           "LINESTRING",         "POLYGON",
                                      "MULTIPOINT", "MULTILINESTRING", "MULTIPOLYGON", "GEOMETRYCOLLECTION"};

class WkbWalk {
public:
	WkbWalk(std::string_view bytes, std::string *wkt) : bytes_(bytes), wkt_(wkt) {
	}

	// `tagged`: the text names the kind ("POINT (1 2)"); a member of a multi
	// geometry is written bare ("(1 2)").
	void Geometry(int depth, bool tagged) {
		if (depth > kMaxNesting) {
			throw WkbFaultFound {"nests collections more than " + std::to_string(kMaxNesting) + " deep"};
		}
		uint8_t order = Byte();
		if (order > 1) {
			throw WkbFaultFound {"has a byte-order mark of " + std::to_string(order) + " (0 or 1 expected)"};
		}
		little_ = order == 1;
		uint32_t type = Word();
		// EWKB's flags, then ISO's thousands for Z, M and ZM
		bool z = type & 0x80000000u, m = type & 0x40000000u;
		if (type & 0x20000000u) {
			Word(); // the SRID
		}
		type &= 0x0fffffffu;
		uint32_t kind = type % 1000;
		switch (type / 1000) {
		case 0:
			break;
		case 1:
			z = true;
			break;
		case 2:
			m = true;
			break;
		case 3:
			z = m = true;
			break;
		default:
			throw WkbFaultFound {"has the unknown geometry type " + std::to_string(type)};
		}
		if (kind < 1 || kind > 7) {
			throw WkbFaultFound {"holds a geometry of type " + std::to_string(type) +
			                     ", which is none of point, line string, polygon, their multi forms and collection"};
		}
		if (tagged) {
			Put(kKindNames[kind]);
			Put(z && m ? " ZM" : z ? " Z" : m ? " M" : "");
			Put(" ");
		}
		size_t dims = 2 + (z ? 1 : 0) + (m ? 1 : 0);
		switch (kind) {
		case 1:
			Point(dims);
			return;
		case 2:
			Points(dims);
			return;
		case 3: {
			uint32_t rings = Count(4);
			List(rings, [&] { Points(dims); });
			return;
		}
		default: {
			// the smallest member is an empty one: a header and a count of 0
			uint32_t members = Count(5 + 4);
			bool outer_order = little_;
			List(members, [&] { Geometry(depth + 1, kind == 7); });
			little_ = outer_order;
			return;
		}
		}
	}

	void End() const {
		if (at_ != bytes_.size()) {
			throw WkbFaultFound {"has " + std::to_string(bytes_.size() - at_) + " bytes after the end of its geometry"};
		}
	}

private:
	void Put(std::string_view text) {
		if (wkt_) {
			wkt_->append(text);
		}
	}

	// "EMPTY", or the items in parentheses, comma-separated.
	template <class Item>
	void List(uint32_t count, Item item) {
		if (count == 0) {
			Put("EMPTY");
			return;
		}
		Put("(");
		for (uint32_t i = 0; i < count; ++i) {
			Put(i ? ", " : "");
			item();
		}
		Put(")");
	}

	void Need(size_t count, const char *what) const {
		if (bytes_.size() - at_ < count) {
			throw WkbFaultFound {std::string("ends inside ") + what};
		}
	}

	uint8_t Byte() {
		Need(1, "a geometry header");
		return static_cast<uint8_t>(bytes_[at_++]);
	}

	uint32_t Word() {
		Need(4, "a geometry header or count");
		uint32_t value;
		std::memcpy(&value, bytes_.data() + at_, 4);
		at_ += 4;
		return little_ == (std::endian::native == std::endian::little) ? value : __builtin_bswap32(value);
	}

	// A count of items of at least `item_bytes` each, refused when the bytes left cannot hold them.
	uint32_t Count(size_t item_bytes) {
		uint32_t count = Word();
		if (uint64_t(count) * item_bytes > bytes_.size() - at_) {
			throw WkbFaultFound {"claims " + std::to_string(count) + " items, more than its remaining " +
			                     std::to_string(bytes_.size() - at_) + " bytes hold"};
		}
		return count;
	}

	double Number() {
		Need(8, "a coordinate");
		uint64_t raw;
		std::memcpy(&raw, bytes_.data() + at_, 8);
		at_ += 8;
		if (little_ != (std::endian::native == std::endian::little)) {
			raw = __builtin_bswap64(raw);
		}
		return std::bit_cast<double>(raw);
	}

	std::string Coordinates(size_t dims, bool *all_nan) {
		std::string text;
		size_t nans = 0;
		bool finite = true;
		for (size_t d = 0; d < dims; ++d) {
			double value = Number();
			nans += std::isnan(value) ? 1 : 0;
			finite = finite && std::isfinite(value);
			if (wkt_) {
				text += (d ? " " : "") + ivm::NumberText(value);
			}
		}
		*all_nan = nans == dims;
		if (!finite && !*all_nan) {
			throw WkbFaultFound {"has a coordinate that is not a finite number"};
		}
		return text;
	}

	void Point(size_t dims) {
		bool empty = false;
		std::string text = Coordinates(dims, &empty);
		Put(empty ? "EMPTY" : "(" + text + ")");
	}

	void Points(size_t dims) {
		uint32_t points = Count(dims * 8);
		List(points, [&] {
			bool empty = false;
			std::string text = Coordinates(dims, &empty);
			if (empty) {
				throw WkbFaultFound {"has a coordinate that is not a finite number"};
			}
			Put(text);
		});
	}

	std::string_view bytes_;
	std::string *wkt_;
	size_t at_ = 0;
	bool little_ = true;
};

std::string Walk(std::string_view wkb, std::string *wkt) {
	try {
		WkbWalk walk(wkb, wkt);
		walk.Geometry(0, true);
		walk.End();
		return "";
	} catch (const WkbFaultFound &fault) {
		return fault.what;
	}
}

} // namespace

std::string WkbFault(std::string_view wkb) {
	return Walk(wkb, nullptr);
}

std::optional<std::string> WkbAsText(std::string_view wkb) {
	std::string wkt;
	if (!Walk(wkb, &wkt).empty()) {
		return std::nullopt;
	}
	return wkt;
}

} // namespace drev::geometry
