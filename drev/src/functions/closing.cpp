// drev_release_before_close(): the caller is about to close its connection.
// When it is the database's last connection beside the engine's own, the
// engine closes its connections now, so that the caller's close ends the
// database there and then (its worker threads, its memory, the lock on its
// file) instead of at the watcher's next look. Answers whether it did. After
// a true answer every engine function on this database fails: nothing but the
// close may follow.
#include "engine/internal_sql.hpp"
#include "engine/scalar.hpp"
#include "functions/functions.hpp"

namespace drev {

void RegisterClosing(duckdb_connection connection, const StatePtr &state) {
	RegisterScalar(connection, state,
	               {"drev_release_before_close", 0, DUCKDB_TYPE_BOOLEAN,
	                [](CallContext &call, const std::vector<Arg> &) {
		                // the caller's own connection is the one closing
		                return ScalarOutput(call.state.Sql().ReleaseIfLastConnection(1));
	                }});
}

} // namespace drev
