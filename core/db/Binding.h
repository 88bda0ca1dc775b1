#pragma once

#include "db/Expression.h"
#include "db/Statement.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace cdrc::db {

// SQL types the record fields map to: integers give INTEGER, std::string
// gives TEXT, byte vectors give BLOB.
enum class ColumnType { kInteger, kText, kBlob };

struct ColumnConstraint {
    bool primaryKey = false;
    Order primaryKeyOrder = Order::kNone;
    bool autoIncrement = false;
    bool unique = false;
};

inline ColumnConstraint PrimaryKey() { return {true, Order::kNone, false, false}; }
inline ColumnConstraint PrimaryKeyAscAutoIncrement() { return {true, Order::kAsc, true, false}; }
inline ColumnConstraint Unique() { return {false, Order::kNone, false, true}; }

struct ColumnSchema {
    std::string name;
    ColumnType type = ColumnType::kInteger;
    ColumnConstraint constraint;
};

// An index named by its table's name followed by the suffix.
struct IndexSchema {
    std::string suffix;
    std::string column;
    Order order = Order::kNone;
};

struct TableSchema {
    std::vector<ColumnSchema> columns;
    std::vector<IndexSchema> indexes;
};

// One column of a record type: its schema and how the field is bound to a
// statement and read back from a result column.
template <class R>
struct Column {
    ColumnSchema schema;
    std::function<void(Statement&, int, const R&)> bind;
    std::function<void(const Statement&, int, R&)> read;

    const std::string& name() const { return schema.name; }
};

// A list of columns of one record type, in the order they are written or read.
template <class R>
using Fields = std::vector<const Column<R>*>;

template <class R, class T>
Column<R> MakeColumn(const char* name, T R::*member, ColumnConstraint constraint = {}) {
    Column<R> c;
    c.schema.name = name;
    c.schema.constraint = constraint;
    if constexpr (std::is_integral_v<T>) {
        c.schema.type = ColumnType::kInteger;
        c.bind = [member](Statement& s, int i, const R& r) { s.BindInt64(i, static_cast<int64_t>(r.*member)); };
        c.read = [member](const Statement& s, int col, R& r) { r.*member = static_cast<T>(s.ColumnInt64(col)); };
    } else if constexpr (std::is_same_v<T, std::string>) {
        c.schema.type = ColumnType::kText;
        c.bind = [member](Statement& s, int i, const R& r) { s.BindText(i, r.*member); };
        c.read = [member](const Statement& s, int col, R& r) { r.*member = s.ColumnText(col); };
    } else {
        static_assert(std::is_same_v<T, Blob>, "record fields are integers, std::string or byte vectors");
        c.schema.type = ColumnType::kBlob;
        c.bind = [member](Statement& s, int i, const R& r) {
            const Blob& b = r.*member;
            s.BindBlob(i, b.data(), b.size());
        };
        c.read = [member](const Statement& s, int col, R& r) { r.*member = s.ColumnBlob(col); };
    }
    return c;
}

// The column binding of a record type: its columns in registration order and
// its indexes. Built once per process by the record's getObjectRelationBinding()
// and never changed afterwards, so the column pointers of its field lists stay valid.
template <class R>
class Binding {
public:
    Binding(std::vector<Column<R>> columns, std::vector<IndexSchema> indexes) : columns_(std::move(columns)) {
        schema_.indexes = std::move(indexes);
        for (const Column<R>& c : columns_) {
            schema_.columns.push_back(c.schema);
            allFields_.push_back(&c);
        }
    }
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

    const std::vector<Column<R>>& columns() const { return columns_; }
    const TableSchema& schema() const { return schema_; }
    const Fields<R>& allFields() const { return allFields_; }

    const Column<R>* column(std::string_view name) const {
        for (const Column<R>& c : columns_) {
            if (c.schema.name == name) return &c;
        }
        return nullptr;
    }

    // Every column but the one named, in registration order.
    Fields<R> fieldsWithout(std::string_view name) const {
        Fields<R> out;
        for (const Column<R>* c : allFields_) {
            if (c->schema.name != name) out.push_back(c);
        }
        return out;
    }

private:
    std::vector<Column<R>> columns_;
    TableSchema schema_;
    Fields<R> allFields_;
};

}  // namespace cdrc::db
