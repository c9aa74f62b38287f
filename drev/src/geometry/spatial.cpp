// The geometry functions on the calling thread's geometry context.
#include "geometry/spatial.hpp"

#include <algorithm>
#include <cctype>
#include <bit>
#include <cmath>

#include "geometry/geos_context.hpp"
#include "geometry/wkb_shape.hpp"
#include "ivm/values.hpp"

namespace drev::geometry {

namespace {

// Memory the geometry library handed out, given back to it.
template <class T>
struct LibraryFree {
	GEOSContextHandle_t context;
	void operator()(T *memory) const {
		GEOSFree_r(context, memory);
	}
};

std::string ArgumentName(int position) {
	return "argument " + std::to_string(position);
}

// Whether a WKT text gives M values: an M or ZM tag, alone ("POINT M (...)")
// or joined to its kind ("POINTM (...)"). GEOS 3.11 reads them as Z values.
bool WktHasMeasures(std::string_view text) {
	size_t at = 0;
	while (at < text.size()) {
		if (!std::isalpha(static_cast<unsigned char>(text[at]))) {
			++at;
			continue;
		}
		size_t end = at;
		while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) {
			++end;
		}
		std::string word(text.substr(at, end - at));
		for (char &c : word) {
			c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
		}
		if (word.back() == 'M') { // no kind's name ends in M, nor EMPTY
			return true;
		}
		at = end;
	}
	return false;
}

// The deepest parenthesis nesting of a WKT text.
int WktNesting(std::string_view text) {
	int depth = 0, deepest = 0;
	for (char c : text) {
		if (c == '(') {
			deepest = std::max(deepest, ++depth);
		} else if (c == ')') {
			--depth;
		}
	}
	return deepest;
}

class GeometryCall {
public:
	explicit GeometryCall(const char *function) : function_(function), geos_(GeosContext::ForThisThread()) {
		geos_.ForgetLastError();
	}

	GEOSContextHandle_t Handle() const {
		return geos_.Handle();
	}

	GeosContext &Geos() {
		return geos_;
	}

	[[noreturn]] void Fail(std::string_view what) {
		geos_.Fail(function_, what);
	}

	GeometryPtr Read(const GeometryArg &arg, int position) {
		return arg.encoding == Encoding::Wkb ? ReadWkb(arg.data, position) : ReadWkt(arg.data, position);
	}

	GeometryPtr Own(GEOSGeometry *geometry, std::string_view what) {
		if (!geometry) {
			Fail(what);
		}
		return GeometryPtr(geometry, GeometryDeleter {Handle()});
	}

	std::string Wkb(const GEOSGeometry &geometry) {
		size_t size = 0;
		std::unique_ptr<unsigned char, LibraryFree<unsigned char>> bytes(
		    GEOSWKBWriter_write_r(Handle(), geos_.WkbWriter(), &geometry, &size), {Handle()});
		if (!bytes) {
			Fail("could not write its result as WKB");
		}
		return std::string(reinterpret_cast<const char *>(bytes.get()), size);
	}

	std::string Text(char *written, std::string_view what) {
		std::unique_ptr<char, LibraryFree<char>> text(written, {Handle()});
		if (!text) {
			Fail(what);
		}
		return std::string(text.get());
	}

	bool Truth(char answer) {
		if (answer == 2) {
			Fail("could not compare the two geometries");
		}
		return answer == 1;
	}

	bool Empty(const GEOSGeometry &geometry) {
		char empty = GEOSisEmpty_r(Handle(), &geometry);
		if (empty == 2) {
			Fail("could not tell whether the geometry is empty");
		}
		return empty == 1;
	}

	std::string TypeName(const GEOSGeometry &geometry) {
		return Text(GEOSGeomType_r(Handle(), &geometry), "could not name the geometry's type");
	}

private:
	GeometryPtr ReadWkb(std::string_view wkb, int position) {
		std::string fault = WkbFault(wkb);
		if (!fault.empty()) {
			Fail(ArgumentName(position) + " is not well-formed WKB: it " + fault);
		}
		return Own(GEOSWKBReader_read_r(Handle(), geos_.WkbReader(), reinterpret_cast<const unsigned char *>(wkb.data()),
		                                wkb.size()),
		           ArgumentName(position) + " is not a valid WKB geometry");
	}

	GeometryPtr ReadWkt(std::string_view wkt, int position) {
		if (wkt.find('\0') != std::string_view::npos) {
			Fail(ArgumentName(position) + " is not well-formed WKT: it holds a NUL character");
		}
		// a polygon nests two levels, a multipolygon three, and each collection one more
		if (WktNesting(wkt) > kMaxNesting + 3) {
			Fail(ArgumentName(position) + " is not well-formed WKT: it nests more than " + std::to_string(kMaxNesting) +
			     " collections deep");
		}
		if (WktHasMeasures(wkt)) {
			Fail(ArgumentName(position) +
			     " is WKT with M values, which are read only from WKB: pass it as a GEOMETRY "
			     "('POINT M (1 2 3)'::GEOMETRY)");
		}
		std::string text(wkt);
		GeometryPtr geometry = Own(GEOSWKTReader_read_r(Handle(), geos_.WktReader(), text.c_str()),
		                           ArgumentName(position) + " is not well-formed WKT");
		// The text's numbers may be infinite or not numbers at all; the WKB check judges them.
		std::string fault = WkbFault(Wkb(*geometry));
		if (!fault.empty()) {
			Fail(ArgumentName(position) + " is not a valid WKT geometry: it " + fault);
		}
		return geometry;
	}

	const char *function_;
	GeosContext &geos_;
};

// GEOS squares the differences of coordinates: a distance overflows from about
// 1e154, an area or a centroid's weighted sums sooner, and they all vanish as
// far below 1. Geometries whose largest coordinate lies more than this many
// binary orders of magnitude from 1 are computed on copies scaled by a power of
// two, which is exact (no digit changes, no predicate flips), and measures and
// derived coordinates are scaled back.
constexpr int kUnscaledBinades = 128;

class BinaryScale {
public:
	// The scale that brings the largest of the geometries' coordinates (and of
	// `also`, a length computed with them) near 1; none when they lie near it.
	static BinaryScale For(GeometryCall &call, std::initializer_list<const GEOSGeometry *> geometries,
	                       double also = 0) {
		double largest = std::fabs(also);
		for (const GEOSGeometry *geometry : geometries) {
			double x_min, y_min, x_max, y_max;
			if (call.Empty(*geometry) ||
			    !GEOSGeom_getExtent_r(call.Handle(), geometry, &x_min, &y_min, &x_max, &y_max)) {
				continue;
			}
			largest = std::max({largest, std::fabs(x_min), std::fabs(y_min), std::fabs(x_max), std::fabs(y_max)});
		}
		if (largest == 0 || !std::isfinite(largest)) {
			return BinaryScale(0);
		}
		int binade = std::ilogb(largest);
		return BinaryScale(std::abs(binade) > kUnscaledBinades ? binade : 0);
	}

	bool Scales() const {
		return exponent_ != 0;
	}

	// `geometry` with its coordinates brought near 1; the geometry itself when no scale is needed.
	const GEOSGeometry *Down(GeometryCall &call, const GeometryPtr &geometry, GeometryPtr &copy) const {
		if (!Scales()) {
			return geometry.get();
		}
		copy = Transformed(call, *geometry, -exponent_);
		return copy.get();
	}

	// A geometry computed on scaled copies, at the coordinates' own magnitude.
	GeometryPtr Up(GeometryCall &call, GeometryPtr geometry) const {
		return Scales() ? Transformed(call, *geometry, exponent_) : std::move(geometry);
	}

	double Length(double scaled) const {
		return std::ldexp(scaled, exponent_);
	}

	double Area(double scaled) const {
		return std::ldexp(scaled, 2 * exponent_);
	}

	double LengthDown(double length) const {
		return std::ldexp(length, -exponent_);
	}

private:
	explicit BinaryScale(int exponent) : exponent_(exponent) {
	}

	static GeometryPtr Transformed(GeometryCall &call, const GEOSGeometry &geometry, int exponent) {
		return call.Own(GEOSGeom_transformXY_r(
		                    call.Handle(), &geometry,
		                    [](double *x, double *y, void *by) {
			                    int power = *static_cast<const int *>(by);
			                    *x = std::ldexp(*x, power);
			                    *y = std::ldexp(*y, power);
			                    return 1;
		                    },
		                    &exponent),
		                "could not scale the geometry's coordinates");
	}

	int exponent_;
};

// A measure scaled back that no double holds is refused: infinity is no answer.
double Finite(GeometryCall &call, double measure, const char *what) {
	if (!std::isfinite(measure)) {
		call.Fail(std::string("the ") + what + " is too large for a double (beyond 1.8e308)");
	}
	return measure;
}

std::optional<double> PointCoordinate(const char *function, const GeometryArg &arg, bool y) {
	GeometryCall call(function);
	GeometryPtr point = call.Read(arg, 1);
	if (GEOSGeomTypeId_r(call.Handle(), point.get()) != GEOS_POINT) {
		call.Fail("takes a point, got a " + call.TypeName(*point));
	}
	if (call.Empty(*point)) {
		return std::nullopt;
	}
	double value = 0;
	if (!(y ? GEOSGeomGetY_r : GEOSGeomGetX_r)(call.Handle(), point.get(), &value)) {
		call.Fail("could not read the point's coordinate");
	}
	return value;
}

template <class Predicate>
bool ComparedBy(const char *function, const GeometryArg &a, const GeometryArg &b, Predicate predicate) {
	GeometryCall call(function);
	GeometryPtr first = call.Read(a, 1);
	GeometryPtr second = call.Read(b, 2);
	BinaryScale scale = BinaryScale::For(call, {first.get(), second.get()});
	GeometryPtr first_copy, second_copy;
	return call.Truth(predicate(call.Handle(), scale.Down(call, first, first_copy),
	                            scale.Down(call, second, second_copy)));
}

// `derive` is given the geometry near 1 and the scale it was brought there by
// (to scale a length of its own the same way).
template <class Derive>
std::string DerivedBy(const char *function, const GeometryArg &arg, Derive derive, double length = 0) {
	GeometryCall call(function);
	GeometryPtr geometry = call.Read(arg, 1);
	BinaryScale scale = BinaryScale::For(call, {geometry.get()}, length);
	GeometryPtr copy;
	GeometryPtr result = call.Own(derive(call.Handle(), scale.Down(call, geometry, copy), scale),
	                              "could not derive its geometry");
	// Scaled back, a coordinate beyond the largest double is infinite.
	std::string wkb = call.Wkb(*scale.Up(call, std::move(result)));
	std::string fault = WkbFault(wkb);
	if (!fault.empty()) {
		call.Fail("its result " + fault + ": the coordinates are too large for a double (beyond 1.8e308)");
	}
	return wkb;
}

void PutLittleEndian(std::string &out, uint64_t bits, int bytes) {
	for (int i = 0; i < bytes; ++i) {
		out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
	}
}

} // namespace

// Written here rather than through the library: a point's WKB is fixed, and
// st_point is the commonest call.
std::string Point(double x, double y) {
	if (!std::isfinite(x) || !std::isfinite(y)) {
		throw GeometryError("drev: st_point: the coordinates must be finite numbers, got " + ivm::NumberText(x) + " and " +
		                    ivm::NumberText(y));
	}
	std::string wkb;
	wkb.reserve(21);
	wkb.push_back('\x01'); // little-endian
	PutLittleEndian(wkb, 1, 4);
	PutLittleEndian(wkb, std::bit_cast<uint64_t>(x), 8);
	PutLittleEndian(wkb, std::bit_cast<uint64_t>(y), 8);
	return wkb;
}

std::optional<double> PointX(const GeometryArg &point) {
	return PointCoordinate("st_x", point, false);
}

std::optional<double> PointY(const GeometryArg &point) {
	return PointCoordinate("st_y", point, true);
}

std::optional<double> Distance(const GeometryArg &a, const GeometryArg &b) {
	GeometryCall call("st_distance");
	GeometryPtr first = call.Read(a, 1);
	GeometryPtr second = call.Read(b, 2);
	if (call.Empty(*first) || call.Empty(*second)) {
		return std::nullopt;
	}
	BinaryScale scale = BinaryScale::For(call, {first.get(), second.get()});
	GeometryPtr first_copy, second_copy;
	double distance = 0;
	if (!GEOSDistance_r(call.Handle(), scale.Down(call, first, first_copy), scale.Down(call, second, second_copy),
	                    &distance)) {
		call.Fail("could not measure the distance");
	}
	return Finite(call, scale.Length(distance), "distance");
}

double Area(const GeometryArg &geometry) {
	GeometryCall call("st_area");
	GeometryPtr read = call.Read(geometry, 1);
	BinaryScale scale = BinaryScale::For(call, {read.get()});
	GeometryPtr copy;
	double area = 0;
	if (!GEOSArea_r(call.Handle(), scale.Down(call, read, copy), &area)) {
		call.Fail("could not measure the area");
	}
	return Finite(call, scale.Area(area), "area");
}

bool Intersects(const GeometryArg &a, const GeometryArg &b) {
	return ComparedBy("st_intersects", a, b, GEOSIntersects_r);
}

bool Contains(const GeometryArg &outer, const GeometryArg &inner) {
	return ComparedBy("st_contains", outer, inner, GEOSContains_r);
}

bool Equals(const GeometryArg &a, const GeometryArg &b) {
	return ComparedBy("st_equals", a, b, GEOSEquals_r);
}

std::string Centroid(const GeometryArg &geometry) {
	return DerivedBy("st_centroid", geometry,
	                 [](GEOSContextHandle_t context, const GEOSGeometry *read, const BinaryScale &) {
		                 return GEOSGetCentroid_r(context, read);
	                 });
}

std::string Boundary(const GeometryArg &geometry) {
	return DerivedBy("st_boundary", geometry,
	                 [](GEOSContextHandle_t context, const GEOSGeometry *read, const BinaryScale &) {
		                 if (GEOSGeomTypeId_r(context, read) == GEOS_GEOMETRYCOLLECTION) {
			                 throw GeometryError("drev: st_boundary: a geometry collection has no boundary; take the "
			                                     "boundary of each of its members instead");
		                 }
		                 return GEOSBoundary_r(context, read);
	                 });
}

std::string Buffer(const GeometryArg &geometry, double distance) {
	if (!std::isfinite(distance) || distance < 0) {
		throw GeometryError("drev: st_buffer: the distance must be a finite number not below 0, got " +
		                    ivm::NumberText(distance));
	}
	return DerivedBy(
	    "st_buffer", geometry,
	    [distance](GEOSContextHandle_t context, const GEOSGeometry *read, const BinaryScale &scale) {
		    return GEOSBuffer_r(context, read, scale.LengthDown(distance), 8);
	    },
	    distance);
}

// Written from the geometry's WKB rather than by the library's WKT writer,
// which rounds small numbers to 0 and overruns its buffer on large ones. WKB
// given is written as it stands, once the library has read it: the library
// drops M values, which the text keeps.
std::string AsText(const GeometryArg &geometry) {
	GeometryCall call("st_astext");
	GeometryPtr read = call.Read(geometry, 1);
	std::optional<std::string> text = WkbAsText(geometry.encoding == Encoding::Wkb ? std::string(geometry.data)
	                                                                               : call.Wkb(*read));
	if (!text) {
		call.Fail("could not write the geometry as WKT");
	}
	return *text;
}

std::string AsGeoJson(const GeometryArg &geometry) {
	GeometryCall call("st_asgeojson");
	GeometryPtr read = call.Read(geometry, 1);
	return call.Text(
	    GEOSGeoJSONWriter_writeGeometry_r(call.Handle(), call.Geos().GeoJsonWriter(), read.get(), -1),
	    "could not write the geometry as GeoJSON");
}

} // namespace drev::geometry
