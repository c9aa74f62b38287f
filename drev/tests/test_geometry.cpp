// The geometry functions below DuckDB: the structural WKB check and its WKT,
// refusals by message, and contexts used from many threads at once.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "geometry/geos_context.hpp"
#include "geometry/spatial.hpp"
#include "geometry/wkb_shape.hpp"

using namespace drev::geometry;

namespace {

std::string Word(uint32_t value) {
	std::string out;
	for (int i = 0; i < 4; ++i) {
		out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
	}
	return out;
}

std::string Double(double value) {
	uint64_t bits = std::bit_cast<uint64_t>(value);
	std::string out;
	for (int i = 0; i < 8; ++i) {
		out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
	}
	return out;
}

std::string Header(uint32_t type) {
	return "\x01" + Word(type);
}

GeometryArg Wkt(const char *text) {
	return {text, Encoding::Wkt};
}

TEST(Geometry, WkbCheckRefusesWhatTheReaderWouldOverrun) {
	std::string point = Header(1) + Double(1) + Double(2);
	std::string deep;
	for (int i = 0; i <= kMaxNesting; ++i) {
		deep += Header(7) + Word(1);
	}
	const std::pair<std::string, const char *> cases[] = {
	    {"", "ends inside a geometry header"},
	    {Header(2) + Word(0xffffffffu), "claims 4294967295 items"},
	    {Header(3) + Word(1) + Word(1000), "claims 1000 items"},
	    {Header(4) + Word(2) + point, "ends inside a geometry header"},
	    {deep + point, "nests collections more than"},
	    {point + "x", "1 bytes after the end"},
	    {"\x02" + Word(1), "byte-order mark of 2"},
	    {Header(8) + Word(0), "none of point"},
	    {Header(4001), "unknown geometry type"},
	    {Header(1) + Double(NAN) + Double(1), "not a finite number"},
	    {Header(2) + Word(1) + Double(NAN) + Double(NAN), "not a finite number"},
	    {Header(1) + Double(1), "ends inside a coordinate"},
	};
	for (auto &[wkb, message] : cases) {
		SCOPED_TRACE(message);
		EXPECT_NE(WkbFault(wkb).find(message), std::string::npos) << WkbFault(wkb);
		EXPECT_FALSE(WkbAsText(wkb));
	}
}

TEST(Geometry, WkbTextCoversEveryKindAndFlavour) {
	std::string point = Header(1) + Double(1) + Double(-2.5);
	std::string big_endian = std::string("\x00\x00\x00\x00\x01", 5) + "\x3f\xf0" + std::string(6, '\0') + "\x40" +
	                         std::string(7, '\0');
	const std::pair<std::string, const char *> cases[] = {
	    {point, "POINT (1 -2.5)"},
	    {big_endian, "POINT (1 2)"},
	    {Header(1) + Double(NAN) + Double(NAN), "POINT EMPTY"},
	    {Header(1001) + Double(1) + Double(2) + Double(3), "POINT Z (1 2 3)"},
	    // EWKB: Z flag and an SRID
	    {Header(0xa0000001u) + Word(4326) + Double(1) + Double(2) + Double(3), "POINT Z (1 2 3)"},
	    {Header(2) + Word(2) + Double(0) + Double(0) + Double(1e-20) + Double(1e300), "LINESTRING (0 0, 1e-20 1e+300)"},
	    {Header(3) + Word(0), "POLYGON EMPTY"},
	    {Header(4) + Word(2) + point + point, "MULTIPOINT ((1 -2.5), (1 -2.5))"},
	    {Header(7) + Word(2) + point + Header(7) + Word(0), "GEOMETRYCOLLECTION (POINT (1 -2.5), GEOMETRYCOLLECTION EMPTY)"},
	};
	for (auto &[wkb, text] : cases) {
		EXPECT_EQ(WkbFault(wkb), "");
		EXPECT_EQ(WkbAsText(wkb).value_or("(refused)"), text);
	}
}

TEST(Geometry, RefusalsNameTheFunction) {
	const GeometryArg square = Wkt("POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))");
	auto refusal = [](auto call) -> std::string {
		try {
			call();
		} catch (const GeometryError &error) {
			return error.what();
		}
		return "(answered)";
	};
	EXPECT_EQ(refusal([&] { PointX(square); }), "drev: st_x: takes a point, got a Polygon");
	EXPECT_EQ(refusal([&] { Buffer(square, -0.5); }),
	          "drev: st_buffer: the distance must be a finite number not below 0, got -0.5");
	EXPECT_EQ(refusal([] { Point(INFINITY, 0); }), "drev: st_point: the coordinates must be finite numbers, got inf and 0");
	EXPECT_NE(refusal([] { Area(Wkt("POLYGON((0 0, 1 1")); }).find("drev: st_area: argument 1 is not well-formed WKT"),
	          std::string::npos);
	// the context reports the library's message once, not again on the next refusal
	std::string first = refusal([] { Area(Wkt("POINT(1")); });
	std::string second = refusal([] { PointX(Wkt("LINESTRING(0 0, 1 1)")); });
	EXPECT_NE(first.find("("), std::string::npos) << first;
	EXPECT_EQ(second, "drev: st_x: takes a point, got a LineString");
}

TEST(Geometry, ThreadsMeasureAtOnceEachOnItsOwnContext) {
	const double disc = Area({Buffer({Point(0, 0), Encoding::Wkb}, 1), Encoding::Wkb});
	std::vector<std::thread> threads;
	std::vector<int> wrong(8, 0);
	for (int t = 0; t < 8; ++t) {
		threads.emplace_back([&, t] {
			for (int i = 0; i < 300; ++i) {
				std::string buffer = Buffer({Point(t, i), Encoding::Wkb}, 1);
				bool holds = Contains({buffer, Encoding::Wkb}, {Point(t + 0.5, i), Encoding::Wkb});
				if (std::abs(Area({buffer, Encoding::Wkb}) - disc) > 1e-9 || !holds) {
					++wrong[t];
				}
			}
		});
	}
	for (auto &thread : threads) {
		thread.join();
	}
	EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

} // namespace
