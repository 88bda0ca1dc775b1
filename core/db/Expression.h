#pragma once

#include "db/Value.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cdrc::db {

// Names of tables, columns and indexes come from the code, never from data;
// only plain identifiers are accepted so that a name can never change what a
// statement does. A statement holding any other name fails with "Misuse".
bool IsPlainIdentifier(std::string_view name);

// A condition: SQL text with "?" placeholders plus the values bound to them,
// in order. Values never enter the SQL text.
class Expr {
public:
    Expr() = default;

    bool empty() const { return sql_.empty(); }
    // False when a name in it is not a plain identifier.
    bool valid() const { return valid_; }
    const std::string& sql() const { return sql_; }
    const std::vector<Value>& values() const { return values_; }

    friend Expr operator&&(const Expr& a, const Expr& b);
    friend Expr operator||(const Expr& a, const Expr& b);
    friend Expr operator!(const Expr& a);

private:
    friend class Col;
    static Expr Combine(const Expr& a, const char* op, const Expr& b);

    std::string sql_;
    std::vector<Value> values_;
    bool valid_ = true;
};

// A column named in a condition, an order or an assignment.
class Col {
public:
    explicit Col(std::string name);

    const std::string& name() const { return name_; }
    // The quoted name; empty-quoted when the name is not a plain identifier.
    std::string quoted() const;
    bool valid() const { return valid_; }

    Expr operator==(const Value& v) const { return Compare("=", v); }
    Expr operator!=(const Value& v) const { return Compare("<>", v); }
    Expr operator<(const Value& v) const { return Compare("<", v); }
    Expr operator<=(const Value& v) const { return Compare("<=", v); }
    Expr operator>(const Value& v) const { return Compare(">", v); }
    Expr operator>=(const Value& v) const { return Compare(">=", v); }
    Expr in(const std::vector<Value>& values) const;
    Expr isNull() const;

private:
    Expr Compare(const char* op, const Value& v) const;

    std::string name_;
    bool valid_ = true;
};

enum class Order { kNone, kAsc, kDesc };

struct OrderTerm {
    std::string column;
    Order order = Order::kAsc;
};

// What a select asks for besides its table: condition, ordering, limit and
// offset. Built from a condition, then chained:
//   Select(Col("domain_code") == code).orderBy("id").limitTo(1)
struct Select {
    Select() = default;
    Select(Expr condition) : where(std::move(condition)) {}

    Select& orderBy(std::string column, Order order = Order::kAsc) {
        orderTerms.push_back({std::move(column), order});
        return *this;
    }
    Select& limitTo(int64_t count) {
        limit = count;
        return *this;
    }
    Select& offsetBy(int64_t count) {
        offset = count;
        return *this;
    }

    Expr where;
    std::vector<OrderTerm> orderTerms;
    std::optional<int64_t> limit;
    std::optional<int64_t> offset;
};

// One assignment of an UPDATE: column = value.
struct Assignment {
    std::string column;
    Value value;
};

}  // namespace cdrc::db
