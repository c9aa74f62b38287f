// The geometry library's thread-safe API, one context per thread: each thread
// that evaluates a geometry function gets its own context, with its own readers
// and writers, made on first use and finished when the thread ends. Nothing is
// shared between threads, so nothing is locked.
#pragma once

#define GEOS_USE_ONLY_R_API
#include <geos_c.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace drev::geometry {

// A refusal or failure of a geometry function; the message is written for the
// user ("drev: st_x: ...").
class GeometryError : public StageError<Stage::Geometry> {
public:
	using StageError::StageError;
};

class GeosContext {
public:
	// The calling thread's context.
	static GeosContext &ForThisThread();

	GEOSContextHandle_t Handle() const {
		return handle_;
	}

	GEOSWKBReader *WkbReader();
	GEOSWKTReader *WktReader();
	// ISO WKB, little-endian, Z kept where the geometry has it.
	GEOSWKBWriter *WkbWriter();
	GEOSGeoJSONWriter *GeoJsonWriter();

	// Throws a GeometryError for `function`: `what` went wrong, with the
	// library's own last message where it gave one.
	[[noreturn]] void Fail(std::string_view function, std::string_view what);
	// So that a refusal of this call carries no message of an earlier one.
	void ForgetLastError() {
		last_error_.clear();
	}

	GeosContext(const GeosContext &) = delete;
	GeosContext &operator=(const GeosContext &) = delete;
	~GeosContext();

private:
	GeosContext();
	static void OnError(const char *message, void *self);

	GEOSContextHandle_t handle_ = nullptr;
	std::string last_error_;
	GEOSWKBReader *wkb_reader_ = nullptr;
	GEOSWKTReader *wkt_reader_ = nullptr;
	GEOSWKBWriter *wkb_writer_ = nullptr;
	GEOSGeoJSONWriter *geojson_writer_ = nullptr;
};

// A geometry owned by the thread's context that made it.
struct GeometryDeleter {
	GEOSContextHandle_t context;
	void operator()(GEOSGeometry *geometry) const {
		GEOSGeom_destroy_r(context, geometry);
	}
};
using GeometryPtr = std::unique_ptr<GEOSGeometry, GeometryDeleter>;

} // namespace drev::geometry
