// The schema of the filter's SQLite database: owners of lists, their list options, list entries
// and the history of message identifiers. Every statement is conditional, so running them on an
// existing database changes nothing and a half-made schema is completed at the next start.
#pragma once
#include <cstddef>

namespace sqlite3x {
class sqlite3_connection;
}

// The statements in the order they run.
inline constexpr std::size_t kSchemaStatementCount = 9;
extern const char* const kSchemaStatements[kSchemaStatementCount];

// Runs the statements in order on the connection, in one transaction; the first failure throws
// its sqlite3x::database_error, the rest are not run and the database stays as it was.
void CreateSchema(sqlite3x::sqlite3_connection& connection);
