// Fuzz target for the geometry functions: any bytes, read as WKB or as WKT,
// are answered by every function or refused with its own error ("drev: st_");
// a geometry that is answered writes WKT that reads back to the same WKT (M
// values aside, which only WKB brings).
// Run by ctest with a fixed seed; a libFuzzer build links
// LLVMFuzzerTestOneInput alone.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "geometry/geos_context.hpp"
#include "geometry/spatial.hpp"
#include "mutate.hpp"

namespace {

using namespace drev::geometry;

uint64_t answered = 0, refused = 0;

void Expect(bool holds) {
	if (!holds) {
		__builtin_trap();
	}
}

// Whether the call answered; a refusal must be the function's own.
bool Answers(const std::function<void()> &call) {
	try {
		call();
		++answered;
		return true;
	} catch (const GeometryError &error) {
		++refused;
		Expect(std::string_view(error.what()).starts_with("drev: st_"));
		return false;
	}
}

void Drive(const GeometryArg &arg) {
	const std::string point = Point(1, 2);
	const GeometryArg other {point, Encoding::Wkb};
	std::string text;
	// M values are read from WKB only
	if (Answers([&] { text = AsText(arg); }) && text.find(" M ") == std::string::npos &&
	    text.find(" ZM ") == std::string::npos) {
		std::string again;
		Expect(Answers([&] { again = AsText({text, Encoding::Wkt}); }) && again == text);
	}
	Answers([&] { Area(arg); });
	Answers([&] { AsGeoJson(arg); });
	Answers([&] { PointX(arg); });
	Answers([&] { Distance(arg, other); });
	Answers([&] { Intersects(other, arg); });
	Answers([&] { Contains(arg, other); });
	Answers([&] { Equals(arg, arg); });
	std::string derived;
	if (Answers([&] { derived = Centroid(arg); })) {
		Answers([&] { PointY({derived, Encoding::Wkb}); });
	}
	Answers([&] { Boundary(arg); });
	Answers([&] { Buffer(arg, 0.25); });
}

} // namespace

// The first byte says how the rest is read: WKB when even, WKT when odd.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	if (size == 0) {
		return 0;
	}
	std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
	Drive({rest, data[0] % 2 == 0 ? Encoding::Wkb : Encoding::Wkt});
	return 0;
}

#ifndef DREV_LIBFUZZER
namespace {

std::string Word(uint32_t value) {
	return std::string(reinterpret_cast<const char *>(&value), 4);
}

std::string Number(double value) {
	return std::string(reinterpret_cast<const char *>(&value), 8);
}

std::string Wkb(uint32_t type) {
	return "\x01" + Word(type);
}

std::vector<std::string> Corpus() {
	std::string point = Wkb(1) + Number(1) + Number(2);
	std::string ring = Word(5) + Number(0) + Number(0) + Number(4) + Number(0) + Number(4) + Number(4) + Number(0) +
	                   Number(4) + Number(0) + Number(0);
	std::string hole = Word(4) + Number(1) + Number(1) + Number(2) + Number(1) + Number(1) + Number(2) + Number(1) +
	                   Number(1);
	std::string polygon = Wkb(3) + Word(2) + ring + hole;
	std::vector<std::string> wkb = {
	    point,
	    Wkb(2) + Word(3) + Number(0) + Number(0) + Number(1) + Number(1) + Number(2) + Number(0),
	    polygon,
	    Wkb(6) + Word(2) + polygon + Wkb(3) + Word(1) + ring,
	    Wkb(7) + Word(3) + point + polygon + Wkb(2) + Word(0),
	    Wkb(0xa0000001u) + Word(4326) + Number(1) + Number(2) + Number(3),
	    Wkb(1) + Number(NAN) + Number(NAN),
	    Wkb(2002) + Word(2) + Number(0) + Number(0) + Number(5) + Number(1) + Number(1) + Number(6),
	    Wkb(3001) + Number(1) + Number(2) + Number(3) + Number(4),
	};
	std::vector<std::string> corpus;
	for (auto &bytes : wkb) {
		corpus.push_back(std::string(1, '\0') + bytes);
	}
	for (const char *wkt : {"POINT (1 2)", "LINESTRING (0 0, 1 1, 2 0)", "POLYGON ((0 0, 4 0, 4 4, 0 4, 0 0), (1 1, 2 1, 1 2, 1 1))",
	                        "MULTIPOLYGON (((0 0, 1 0, 1 1, 0 0)), ((2 2, 3 2, 3 3, 2 2)))",
	                        "GEOMETRYCOLLECTION (POINT (1 2), LINESTRING EMPTY, POLYGON EMPTY)", "MULTIPOINT ((0 0), (1 1))",
	                        "POINT Z (1 2 3)", "POINT EMPTY"}) {
		corpus.push_back(std::string(1, '\x01') + wkt);
	}
	return corpus;
}

const char *const kTokens[] = {"(",    ")",     ",",          " ",    "EMPTY", "POINT", "Z",      "M",    "1e308", "-1e-320",
                               "nan",  "inf",   "\x01",       "\x07", "\xff\xff\xff\x7f", "\x02\x01", "\x03\x01", "\xe9\x03",
                               "GEOMETRYCOLLECTION (", "0.5 0.5, ", "\x01\x01\x01\x01"};

} // namespace

// --seed N --iterations N
int main(int argc, char **argv) {
	uint64_t seed = 1, iterations = 10000;
	for (int i = 1; i + 1 < argc; i += 2) {
		if (!std::strcmp(argv[i], "--seed")) {
			seed = std::stoull(argv[i + 1]);
		} else if (!std::strcmp(argv[i], "--iterations")) {
			iterations = std::stoull(argv[i + 1]);
		}
	}
	std::mt19937_64 rng(seed);
	std::vector<std::string> corpus = Corpus();
	for (const auto &input : corpus) {
		LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
	}
	for (uint64_t i = 0; i < iterations; ++i) {
		std::string input = corpus[rng() % corpus.size()];
		// the encoding byte stays as it was
		input = input.substr(0, 1) + drev::fuzz::Mutate(input.substr(1), rng, kTokens);
		LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
	}
	std::printf("fuzz_geometry: %llu inputs (%llu calls answered, %llu refused), seed %llu: no failure\n",
	            static_cast<unsigned long long>(iterations + corpus.size()), static_cast<unsigned long long>(answered),
	            static_cast<unsigned long long>(refused), static_cast<unsigned long long>(seed));
	return 0;
}
#endif
