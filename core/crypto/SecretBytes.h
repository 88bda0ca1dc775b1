#pragma once

// Key material held by the core (private keys, unwrapped plaintexts, the
// reply bodies that carried them) lives in SecretBytes: a byte buffer with
// one owner that overwrites every block it gives back (on destruction, on
// assignment over it, on growth, on Clear). It is never turned into a shared
// Qt string or byte array; where an interface takes a QString, the holder
// makes one copy for that call and overwrites it afterwards (WipeText).

#include <QString>
#include <QStringView>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include <openssl/crypto.h>

namespace cdrc::crypto {

template <class Allocator>
class BasicSecretBytes {
public:
    BasicSecretBytes() = default;
    explicit BasicSecretBytes(const Allocator& allocator) : allocator_(allocator) {}
    BasicSecretBytes(const char* bytes, std::size_t size, const Allocator& allocator = Allocator())
        : allocator_(allocator) {
        Append(bytes, size);
    }
    ~BasicSecretBytes() { Clear(); }

    BasicSecretBytes(const BasicSecretBytes&) = delete;
    BasicSecretBytes& operator=(const BasicSecretBytes&) = delete;

    // The block moves with the bytes: no copy is left behind to overwrite.
    BasicSecretBytes(BasicSecretBytes&& other) noexcept
        : allocator_(other.allocator_),
          data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    BasicSecretBytes& operator=(BasicSecretBytes&& other) noexcept {
        if (this != &other) {
            Clear();
            allocator_ = other.allocator_;
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }

    char* data() { return data_; }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Room for `capacity` bytes; a new block takes the bytes over and the
    // old one is overwritten before it is given back.
    void Reserve(std::size_t capacity) {
        if (capacity <= capacity_) return;
        char* grown = allocator_.allocate(capacity);
        if (size_ != 0) std::memcpy(grown, data_, size_);
        Release();
        data_ = grown;
        capacity_ = capacity;
    }

    void Append(const char* bytes, std::size_t count) {
        if (count == 0) return;
        if (size_ + count > capacity_) Reserve(std::max(size_ + count, capacity_ * 2));
        std::memcpy(data_ + size_, bytes, count);
        size_ += count;
    }
    void Append(char byte) { Append(&byte, 1); }

    // Shrinking overwrites the bytes cut off; growing adds zero bytes.
    void Resize(std::size_t size) {
        if (size < size_) {
            OPENSSL_cleanse(data_ + size, size_ - size);
        } else if (size > size_) {
            Reserve(size);
            std::memset(data_ + size_, 0, size - size_);
        }
        size_ = size;
    }

    // Overwrites and gives back the block.
    void Clear() {
        Release();
        data_ = nullptr;
        size_ = 0;
        capacity_ = 0;
    }

    bool SameBytes(const char* bytes, std::size_t size) const {
        return size == size_ && (size == 0 || CRYPTO_memcmp(data_, bytes, size) == 0);
    }

private:
    void Release() {
        if (data_ == nullptr) return;
        OPENSSL_cleanse(data_, capacity_);
        allocator_.deallocate(data_, capacity_);
    }

    Allocator allocator_;
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

using SecretBytes = BasicSecretBytes<std::allocator<char>>;

// The UTF-8 bytes of a text, encoded straight into the secret buffer (as
// QString::toUtf8 encodes them, without its temporary).
SecretBytes Utf8Of(QStringView text);

// Standard Base64 with padding, appended.
void AppendBase64(const SecretBytes& bytes, SecretBytes* out);

// Lenient Base64 decoding as QByteArray::fromBase64 does it by default: the
// standard alphabet is read, every other character (padding included) is
// skipped, and left-over bits are dropped.
SecretBytes DecodeBase64Leniently(QStringView text);
SecretBytes DecodeBase64Leniently(const SecretBytes& text);

// Lower-case hex digits of the bytes.
SecretBytes HexOf(const unsigned char* bytes, std::size_t size);

// A fresh text of the UTF-8 bytes for an interface that takes a QString; its
// holder overwrites it with WipeText when the call is over.
QString TextCopyOf(const SecretBytes& utf8);

// Overwrites a text that held key material and empties it. A text whose
// characters another QString still shares cannot be overwritten without
// changing that holder's text: it is only let go, and the log says so
// (without the text), so that such a holder is found and mended.
void WipeText(QString& text);

}  // namespace cdrc::crypto
