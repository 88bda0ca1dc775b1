/*
 * Reads a Value as a number and compares two Values, going by the stored kind to choose which
 * member counts.
 */
#include "db/Value.h"

#include <cstdlib>

namespace cdrc::db {

int64_t Value::toInt64() const {
    switch (kind_) {
    case Kind::kInteger: return integer_;
    // Cuts toward zero: 2.9 gives 2, -2.9 gives -2.
    case Kind::kReal: return static_cast<int64_t>(real_);
    default: return 0;
    }
}

double Value::toDouble() const {
    switch (kind_) {
    case Kind::kInteger: return static_cast<double>(integer_);
    case Kind::kReal: return real_;
    default: return 0;
    }
}

bool operator==(const Value& a, const Value& b) {
    // Nothing is converted: integer 1 differs from real 1.0.
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
    case Value::Kind::kNull: return true;
    case Value::Kind::kInteger: return a.integer_ == b.integer_;
    case Value::Kind::kReal: return a.real_ == b.real_;
    default: return a.bytes_ == b.bytes_;
    }
}

}  // namespace cdrc::db
