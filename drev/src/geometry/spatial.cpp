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
	return call.Truth(predicate(call.Handle(), first.get(), second.get()));
}

template <class Derive>
std::string DerivedBy(const char *function, const GeometryArg &arg, Derive derive) {
	GeometryCall call(function);
	GeometryPtr geometry = call.Read(arg, 1);
	GeometryPtr result = call.Own(derive(call.Handle(), geometry.get()), "could not derive its geometry");
	// Coordinates near the largest double can overflow in the library's arithmetic.
	std::string wkb = call.Wkb(*result);
	std::string fault = WkbFault(wkb);
	if (!fault.empty()) {
		call.Fail("its result " + fault + ": the coordinates are too large to compute with");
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
	double distance = 0;
	if (!GEOSDistance_r(call.Handle(), first.get(), second.get(), &distance)) {
		call.Fail("could not measure the distance");
	}
	return distance;
}

double Area(const GeometryArg &geometry) {
	GeometryCall call("st_area");
	GeometryPtr read = call.Read(geometry, 1);
	double area = 0;
	if (!GEOSArea_r(call.Handle(), read.get(), &area)) {
		call.Fail("could not measure the area");
	}
	return area;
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
	return DerivedBy("st_centroid", geometry, [](GEOSContextHandle_t context, const GEOSGeometry *read) {
		GEOSGeometry *centroid = GEOSGetCentroid_r(context, read);
		// a sum that overflows leaves NaNs, which read as the empty point
		if (centroid && GEOSisEmpty_r(context, centroid) == 1 && GEOSisEmpty_r(context, read) == 0) {
			GEOSGeom_destroy_r(context, centroid);
			throw GeometryError("drev: st_centroid: the coordinates are too large to compute with");
		}
		return centroid;
	});
}

std::string Boundary(const GeometryArg &geometry) {
	return DerivedBy("st_boundary", geometry, [](GEOSContextHandle_t context, const GEOSGeometry *read) {
		if (GEOSGeomTypeId_r(context, read) == GEOS_GEOMETRYCOLLECTION) {
			throw GeometryError("drev: st_boundary: a geometry collection has no boundary; take the boundary of "
			                    "each of its members instead");
		}
		return GEOSBoundary_r(context, read);
	});
}

std::string Buffer(const GeometryArg &geometry, double distance) {
	if (!std::isfinite(distance) || distance < 0) {
		throw GeometryError("drev: st_buffer: the distance must be a finite number not below 0, got " +
		                    ivm::NumberText(distance));
	}
	return DerivedBy("st_buffer", geometry, [distance](GEOSContextHandle_t context, const GEOSGeometry *read) {
		return GEOSBuffer_r(context, read, distance, 8);
	});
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
