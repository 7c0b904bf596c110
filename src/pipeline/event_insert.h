#pragma once
// Writing event rows into the monthly event tables.
#include <cstddef>
#include <string>
#include <string_view>

#include "db/database.h"
#include "db/value.h"
#include "pipeline/event_tables.h"
#include "util/error.h"

namespace zb::pipeline {

// Stores one event in the table of its month. Text values are cut to their column sizes at
// character boundaries (and invalid UTF-8 replaced) so that strict mode never refuses a row.
Result<void> InsertEvent(db::Database& db, EventRow row);

// The pieces of InsertEvent, for writers that store many rows in one statement:
// the values of one row in insert order (text cut to the columns; a time of 0 or below is now),
// and the INSERT of `rows` rows into a table whose name was checked (is_event_table_name).
void append_event_row_args(db::Args& args, EventRow row);
std::string event_insert_sql(std::string_view table, size_t rows);

}  // namespace zb::pipeline
