// The database schema (see schema.h). The texts are kept exactly as existing databases hold
// them in their own schema table.
#include "store/schema.h"

#include "store/sqlite3x.h"

const char* const kSchemaStatements[kSchemaStatementCount] = {
    "CREATE TABLE IF NOT EXISTS 'entities' ('id' INTEGER PRIMARY KEY NOT NULL, 'user' TEXT NOT "
    "NULL, 'domain' TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS 'entities_flags' ('id' INTEGER PRIMARY KEY NOT NULL, 'flags' "
    "INTEGER);",
    "CREATE TABLE IF NOT EXISTS 'lists' ('entity' INTEGER NOT NULL, 'type' INTEGER NOT NULL, "
    "'entry' TEXT NOT NULL, 'comment' TEXT);",
    "CREATE TABLE IF NOT EXISTS 'messageids' ('id' TEXT PRIMARY KEY NOT NULL, 'seen' INTEGER NOT "
    "NULL );",
    "CREATE UNIQUE INDEX IF NOT EXISTS 'entities_email' ON 'entities' ('user' ASC, 'domain' ASC);",
    "CREATE INDEX IF NOT EXISTS 'lists_entity' ON 'lists' ('entity' ASC, 'type' ASC);",
    "CREATE UNIQUE INDEX IF NOT EXISTS 'lists_entry' ON 'lists' ('entity' ASC, 'type' ASC, 'entry' "
    "ASC);",
    "CREATE INDEX IF NOT EXISTS 'messageids_seen' ON 'messageids' ('seen' ASC);",
    "CREATE VIEW IF NOT EXISTS 'flags_view' as SELECT user,domain,flags from "
    "entities,entities_flags where entities_flags.id=entities.id",
};

void CreateSchema(sqlite3x::sqlite3_connection& connection) {
  // One transaction: a new database is written and synced once, where a statement on its own
  // costs a journal, two syncs and the journal's removal. On a whole schema nothing is written.
  sqlite3x::sqlite3_transaction transaction(connection);
  for (const char* statement : kSchemaStatements) connection.execute(statement);
  transaction.commit();
}
