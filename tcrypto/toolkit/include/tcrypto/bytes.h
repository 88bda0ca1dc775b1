#pragma once

// Owned byte buffer that carries byte strings across the crypto provider
// interface and the toolkit functions.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace tcrypto {

// What the bytes of a buffer mean: raw binary, or lower-case hex text.
enum byte_encode : int {
    byte_encode_raw = 0,
    byte_encode_hex = 1,
};

namespace internal {

template <typename T>
class bytes_base {
public:
    bytes_base() = default;
    virtual ~bytes_base() { delete[] data_; }

    bytes_base(const bytes_base&) = delete;
    bytes_base& operator=(const bytes_base&) = delete;

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }

    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }

protected:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

template <typename T = std::uint8_t, byte_encode E = byte_encode_raw>
class bytes : public bytes_base<T> {
    using base = bytes_base<T>;

public:
    bytes() = default;

    // A new buffer of `n` elements; the contents are not initialised.
    explicit bytes(std::size_t n) { allocate(n); }

    // A copy of `n` elements at `src` (src may be null only when n is 0).
    bytes(const T* src, std::size_t n) {
        allocate(n);
        if (n != 0) std::memcpy(this->data_, src, n * sizeof(T));
    }

    bytes(const bytes& other) : bytes(other.data_, other.size_) {}

    bytes(bytes&& other) noexcept {
        this->data_ = std::exchange(other.data_, nullptr);
        this->size_ = std::exchange(other.size_, 0);
    }

    bytes& operator=(const bytes& other) {
        if (this != &other) {
            bytes copy(other);
            swap(copy);
        }
        return *this;
    }

    bytes& operator=(bytes&& other) noexcept {
        if (this != &other) {
            delete[] this->data_;
            this->data_ = std::exchange(other.data_, nullptr);
            this->size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }

    void swap(bytes& other) noexcept {
        std::swap(this->data_, other.data_);
        std::swap(this->size_, other.size_);
    }

    // a + b: a new buffer holding a's elements, then b's.
    friend bytes operator+(const bytes& a, const bytes& b) {
        bytes out(a.size_ + b.size_);
        if (a.size_ != 0) std::memcpy(out.data_, a.data_, a.size_ * sizeof(T));
        if (b.size_ != 0) std::memcpy(out.data_ + a.size_, b.data_, b.size_ * sizeof(T));
        return out;
    }

    friend bool operator==(const bytes& a, const bytes& b) {
        return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_ * sizeof(T)) == 0);
    }

private:
    void allocate(std::size_t n) {
        this->data_ = n != 0 ? new T[n] : nullptr;
        this->size_ = n;
    }
};

// The buffer type of the provider interface and the toolkit.
using raw_bytes = bytes<std::uint8_t, byte_encode_raw>;
using hex_bytes = bytes<std::uint8_t, byte_encode_hex>;

// Raw bytes as lower-case hex text, two digits a byte, no prefix.
inline hex_bytes to_hex(const raw_bytes& in) {
    static constexpr char digits[] = "0123456789abcdef";
    hex_bytes out(in.size() * 2);
    for (std::size_t i = 0; i < in.size(); ++i) {
        out[2 * i] = static_cast<std::uint8_t>(digits[in[i] >> 4]);
        out[2 * i + 1] = static_cast<std::uint8_t>(digits[in[i] & 0x0f]);
    }
    return out;
}

// Hex text back to raw bytes, high digit first; a final unpaired digit is
// ignored, any character other than 0-9, a-f, A-F is refused.
inline raw_bytes to_raw(const hex_bytes& in) {
    auto nibble = [](std::uint8_t c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("invalid hex string");
    };
    raw_bytes out(in.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(nibble(in[2 * i]) << 4 | nibble(in[2 * i + 1]));
    return out;
}

}  // namespace internal
}  // namespace tcrypto
