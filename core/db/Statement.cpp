// Moves values between C++ and one prepared SQLite statement. Bind picks the typed binder from the
// kind of a Value, and ColumnValue does the reverse from the column's storage class. The object
// holds just the raw pointer and never steps, resets or finalizes it, so the statement must
// outlive it.
#define SQLITE_HAS_CODEC 1
#include "db/Statement.h"

#include <sqlite3.h>

namespace cdrc::db {

void Statement::BindNull(int index) { sqlite3_bind_null(stmt_, index); }

void Statement::BindInt64(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void Statement::BindDouble(int index, double value) { sqlite3_bind_double(stmt_, index, value); }

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may point to a
// temporary that is gone before the statement runs.
void Statement::BindText(int index, std::string_view bytes) {
    // An explicit length keeps embedded zero bytes and bytes that are not UTF-8.
    sqlite3_bind_text64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Statement::BindBlob(int index, const void* data, size_t size) {
    // A zero-length blob stays a blob, not NULL.
    if (size == 0) {
        // An empty vector may return a null data(), and sqlite3_bind_blob64 binds NULL for a null
        // pointer; a zeroblob needs no pointer.
        sqlite3_bind_zeroblob(stmt_, index, 0);
        return;
    }
    sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT);
}

void Statement::Bind(int index, const Value& value) {
    switch (value.kind()) {
    case Value::Kind::kNull: BindNull(index); break;
    case Value::Kind::kInteger: BindInt64(index, value.toInt64()); break;
    case Value::Kind::kReal: BindDouble(index, value.toDouble()); break;
    case Value::Kind::kText: BindText(index, value.bytes()); break;
    case Value::Kind::kBlob: BindBlob(index, value.bytes().data(), value.bytes().size()); break;
    }
}

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

bool Statement::ColumnIsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int64_t Statement::ColumnInt64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::ColumnDouble(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::ColumnText(int column) const {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    // Asked after the text call, which may convert the value to UTF-8 and so change its byte
    // count.
    int size = sqlite3_column_bytes(stmt_, column);
    if (!text || size <= 0) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

Blob Statement::ColumnBlob(int column) const {
    const void* data = sqlite3_column_blob(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    if (!data || size <= 0) return {};
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Copied because SQLite's pointer lasts only until the next step, reset or conversion of this
    // column.
    return Blob(bytes, bytes + size);
}

Value Statement::ColumnValue(int column) const {
    // The type is read first: once a Column call has converted the value, sqlite3_column_type is
    // undefined.
    switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return Value(ColumnInt64(column));
    case SQLITE_FLOAT: return Value(ColumnDouble(column));
    case SQLITE_TEXT: return Value::Text(ColumnText(column));
    case SQLITE_BLOB: {
        Blob b = ColumnBlob(column);
        return Value(b);
    }
    // NULL becomes a null Value here, so it stays distinct from 0 and from an empty text.
    default: return Value();
    }
}

}  // namespace cdrc::db
