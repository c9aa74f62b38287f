// The per-thread geometry context and its lazily made readers and writers.
#include "geometry/geos_context.hpp"

namespace drev::geometry {

GeosContext &GeosContext::ForThisThread() {
	thread_local GeosContext context;
	return context;
}

GeosContext::GeosContext() : handle_(GEOS_init_r()) {
	if (!handle_) {
		throw GeometryError("drev: the geometry library could not make a context");
	}
	GEOSContext_setErrorMessageHandler_r(handle_, &GeosContext::OnError, this);
	// notices (such as an invalid ring) are not failures; the call's result says whether it failed
	GEOSContext_setNoticeMessageHandler_r(handle_, nullptr, nullptr);
}

GeosContext::~GeosContext() {
	if (geojson_writer_) {
		GEOSGeoJSONWriter_destroy_r(handle_, geojson_writer_);
	}
	if (wkb_writer_) {
		GEOSWKBWriter_destroy_r(handle_, wkb_writer_);
	}
	if (wkt_reader_) {
		GEOSWKTReader_destroy_r(handle_, wkt_reader_);
	}
	if (wkb_reader_) {
		GEOSWKBReader_destroy_r(handle_, wkb_reader_);
	}
	GEOS_finish_r(handle_);
}

// The library's message may quote the input, whatever its bytes: it is kept as
// printable ASCII, on one line, so that it reaches the user as valid text.
void GeosContext::OnError(const char *message, void *self) {
	std::string kept;
	for (const char *c = message ? message : ""; *c; ++c) {
		kept += (*c >= ' ' && *c <= '~') ? *c : (*c == '\n' ? ' ' : '?');
	}
	while (!kept.empty() && kept.back() == ' ') {
		kept.pop_back();
	}
	static_cast<GeosContext *>(self)->last_error_ = kept;
}

namespace {

template <class T>
T *MadeByLibrary(GeosContext &context, T *made, const char *what) {
	if (!made) {
		context.Fail("the geometry library", std::string("could not make its ") + what);
	}
	return made;
}

} // namespace

GEOSWKBReader *GeosContext::WkbReader() {
	if (!wkb_reader_) {
		wkb_reader_ = MadeByLibrary(*this, GEOSWKBReader_create_r(handle_), "WKB reader");
	}
	return wkb_reader_;
}

GEOSWKTReader *GeosContext::WktReader() {
	if (!wkt_reader_) {
		wkt_reader_ = MadeByLibrary(*this, GEOSWKTReader_create_r(handle_), "WKT reader");
	}
	return wkt_reader_;
}

GEOSWKBWriter *GeosContext::WkbWriter() {
	if (!wkb_writer_) {
		wkb_writer_ = MadeByLibrary(*this, GEOSWKBWriter_create_r(handle_), "WKB writer");
		GEOSWKBWriter_setOutputDimension_r(handle_, wkb_writer_, 3);
		GEOSWKBWriter_setByteOrder_r(handle_, wkb_writer_, GEOS_WKB_NDR);
		GEOSWKBWriter_setFlavor_r(handle_, wkb_writer_, GEOS_WKB_ISO);
		GEOSWKBWriter_setIncludeSRID_r(handle_, wkb_writer_, 0);
	}
	return wkb_writer_;
}

GEOSGeoJSONWriter *GeosContext::GeoJsonWriter() {
	if (!geojson_writer_) {
		geojson_writer_ = MadeByLibrary(*this, GEOSGeoJSONWriter_create_r(handle_), "GeoJSON writer");
	}
	return geojson_writer_;
}

void GeosContext::Fail(std::string_view function, std::string_view what) {
	std::string message = "drev: " + std::string(function) + ": " + std::string(what);
	if (!last_error_.empty()) {
		message += " (" + last_error_ + ")";
		last_error_.clear();
	}
	throw GeometryError(message);
}

} // namespace drev::geometry
