// The engine's planar geometry functions over one representation: a geometry
// is ISO Well-Known Binary (DuckDB's GEOMETRY type holds exactly that), and
// every function that makes a geometry answers with it, so each composes with
// every other. A geometry argument is read from WKB (a GEOMETRY or a BLOB) or
// from Well-Known Text. Distances and areas are Cartesian, in the coordinates'
// own units. Each function refuses bad input with a GeometryError naming it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace drev::geometry {

enum class Encoding { Wkb, Wkt };

// One geometry argument as it arrived: its bytes and how they are written.
struct GeometryArg {
	std::string_view data;
	Encoding encoding;
};

// The WKB of the point (x, y); both must be finite.
std::string Point(double x, double y);
// The coordinate of a point; none for the empty point. Another kind is refused.
std::optional<double> PointX(const GeometryArg &point);
std::optional<double> PointY(const GeometryArg &point);
// The least distance between the two; none when either is empty.
std::optional<double> Distance(const GeometryArg &a, const GeometryArg &b);
double Area(const GeometryArg &geometry);
bool Intersects(const GeometryArg &a, const GeometryArg &b);
// Whether `outer` contains `inner`: no point of `inner` outside `outer`, and
// at least one inside its interior.
bool Contains(const GeometryArg &outer, const GeometryArg &inner);
// Whether the two are the same point set, however their vertices are written.
bool Equals(const GeometryArg &a, const GeometryArg &b);
std::string Centroid(const GeometryArg &geometry);
std::string Boundary(const GeometryArg &geometry);
// Every point within `distance` (finite, not below 0) of the geometry, round
// joins and caps of eight segments a quarter circle.
std::string Buffer(const GeometryArg &geometry, double distance);
std::string AsText(const GeometryArg &geometry);
std::string AsGeoJson(const GeometryArg &geometry);

} // namespace drev::geometry
