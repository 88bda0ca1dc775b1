/*
 * Builds the SQL text of conditions together with the values to bind. A Col checks its name once
 * and its comparisons produce Expr objects, which the operators then join or negate. Each Expr
 * carries its placeholders, its values in the same order and a validity flag, so a bad name deep
 * inside a condition still marks the whole as invalid.
 */
#include "db/Expression.h"

namespace cdrc::db {

bool IsPlainIdentifier(std::string_view name) {
    if (name.empty()) return false;
    for (char ch : name) {
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
        if (!ok) return false;
    }
    return !(name[0] >= '0' && name[0] <= '9');
}

// name_ is declared before valid_, so the check runs on the name after it was moved in, not on the
// emptied parameter.
Col::Col(std::string name) : name_(std::move(name)), valid_(IsPlainIdentifier(name_)) {}

std::string Col::quoted() const {
    std::string quoted;
    quoted.reserve(name_.size() + 2);
    quoted += '"';
    if (valid_) quoted += name_;
    quoted += '"';
    return quoted;
}

Expr Col::Compare(const char* op, const Value& v) const {
    Expr e;
    e.valid_ = valid_;
    e.sql_ = quoted() + " " + op + " ?";
    e.values_.push_back(v);
    return e;
}

Expr Col::in(const std::vector<Value>& values) const {
    Expr e;
    e.valid_ = valid_;
    if (values.empty()) {
        e.sql_.assign(1, '0');  // IN () matches nothing
        return e;
    }
    e.sql_ = quoted() + " IN (";
    for (size_t i = 0; i < values.size(); ++i) e.sql_ += i == 0 ? "?" : ", ?";
    e.sql_ += ")";
    e.values_ = values;
    return e;
}

Expr Col::isNull() const {
    Expr e;
    e.valid_ = valid_;
    e.sql_ = quoted() + " IS NULL";
    return e;
}

// An empty side means no condition and drops out, whichever operator joins them. Otherwise b's
// values follow a's, matching the placeholders: x = 1 and y = 2 give `("x" = ?) AND ("y" = ?)`
// with values 1, 2.
Expr Expr::Combine(const Expr& a, const char* op, const Expr& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    Expr e;
    e.valid_ = a.valid_ && b.valid_;
    e.sql_ = "(" + a.sql_ + ") " + op + " (" + b.sql_ + ")";
    e.values_ = a.values_;
    e.values_.insert(e.values_.end(), b.values_.begin(), b.values_.end());
    return e;
}

Expr operator&&(const Expr& a, const Expr& b) { return Expr::Combine(a, "AND", b); }
Expr operator||(const Expr& a, const Expr& b) { return Expr::Combine(a, "OR", b); }

Expr operator!(const Expr& a) {
    if (a.empty()) return a;
    Expr e = a;
    e.sql_ = "NOT (" + a.sql_ + ")";
    return e;
}

}  // namespace cdrc::db
