#pragma once

#include "db/Value.h"

#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3_stmt;

namespace cdrc::db {

// A prepared statement of the calling thread's connection, handed to binders
// and row readers while it runs. Indexes of Bind* count from 1 (SQLite's rule),
// columns of Column* from 0. A NULL column reads as 0, an empty text or an
// empty blob.
class Statement {
public:
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}

    void BindNull(int index);
    void BindInt64(int index, int64_t value);
    void BindDouble(int index, double value);
    // The bytes exactly as given, stored as TEXT.
    void BindText(int index, std::string_view bytes);
    void BindBlob(int index, const void* data, size_t size);
    void Bind(int index, const Value& value);

    int ColumnCount() const;
    bool ColumnIsNull(int column) const;
    int64_t ColumnInt64(int column) const;
    double ColumnDouble(int column) const;
    std::string ColumnText(int column) const;
    Blob ColumnBlob(int column) const;
    Value ColumnValue(int column) const;

private:
    sqlite3_stmt* stmt_;
};

}  // namespace cdrc::db
