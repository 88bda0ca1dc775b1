#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace cdrc::db {

using Blob = std::vector<uint8_t>;

// One value bound to a statement or read from a result column. Texts are
// kept as their bytes: a TEXT value may hold bytes that are not UTF-8 (the
// stored database version's key is 32 raw digest bytes) and goes to SQLite
// exactly as given.
class Value {
public:
    enum class Kind { kNull, kInteger, kReal, kText, kBlob };

    Value() = default;
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    Value(T v) : kind_(Kind::kInteger), integer_(static_cast<int64_t>(v)) {}
    Value(bool v) : kind_(Kind::kInteger), integer_(v ? 1 : 0) {}
    Value(double v) : kind_(Kind::kReal), real_(v) {}
    Value(std::string text) : kind_(Kind::kText), bytes_(std::move(text)) {}
    Value(std::string_view text) : kind_(Kind::kText), bytes_(text) {}
    Value(const char* text) : kind_(Kind::kText), bytes_(text ? text : "") {}
    // A QString binds as its UTF-8 text.
    Value(const QString& text) : kind_(Kind::kText), bytes_(text.toStdString()) {}
    Value(const Blob& blob) : kind_(Kind::kBlob), bytes_(blob.begin(), blob.end()) {}

    static Value Text(std::string bytes) { return Value(std::move(bytes)); }
    static Value MakeBlob(std::string_view bytes) {
        Value v;
        v.kind_ = Kind::kBlob;
        v.bytes_ = std::string(bytes);
        return v;
    }

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::kNull; }
    // Integer view: NULL and texts read as 0, reals are truncated.
    int64_t toInt64() const;
    double toDouble() const;
    // The bytes of a text or blob; empty for NULL and numbers.
    const std::string& bytes() const { return bytes_; }
    Blob toBlob() const { return Blob(bytes_.begin(), bytes_.end()); }

    friend bool operator==(const Value& a, const Value& b);

private:
    Kind kind_ = Kind::kNull;
    int64_t integer_ = 0;
    double real_ = 0;
    std::string bytes_;
};

}  // namespace cdrc::db
