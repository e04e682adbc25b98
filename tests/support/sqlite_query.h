// The first column of the first row of `sql` on an SQLite file, read with
// a connection of its own; "?" when there is none.
#pragma once

#include <sqlite3.h>

#include <string>

namespace pelmo::test {

inline std::string QueryOne(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return "?";
    }
    sqlite3_stmt* stmt = nullptr;
    std::string value = "?";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(stmt, 0);
        value = t != nullptr ? reinterpret_cast<const char*>(t) : "";
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
}

}  // namespace pelmo::test
