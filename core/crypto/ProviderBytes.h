#pragma once

// Plumbing shared by the key helpers, the approveSign and the key forwarding:
// the crypto provider, byte buffers between Qt and the provider, hex digits,
// the wiping of key material and the error out-parameters. Not part of the
// core's interface.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

#include <openssl/crypto.h>

#include "tcrypto/crypto_pack.h"

namespace cdrc::crypto::detail {

using Bytes = tcrypto::crypto_pack_interface::bytes;

// One stateless provider per call. It is owned through its concrete type: the
// interface has no virtual destructor.
inline std::shared_ptr<tcrypto::default_crypto_pack> NewProvider() {
    return std::make_shared<tcrypto::default_crypto_pack>();
}

inline Bytes ToBytes(const QByteArray& data) {
    return Bytes(reinterpret_cast<const std::uint8_t*>(data.constData()), static_cast<std::size_t>(data.size()));
}

inline QByteArray ToByteArray(const Bytes& data) {
    return QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
}

// Overwrites a buffer holding key material (a provider buffer or a
// QByteArray) when it goes out of scope, also when an exception leaves it.
template <class Buffer>
class WipeOnExit {
public:
    explicit WipeOnExit(Buffer& buffer) : buffer_(buffer) {}
    ~WipeOnExit() {
        if (buffer_.size() != 0) OPENSSL_cleanse(buffer_.data(), static_cast<std::size_t>(buffer_.size()));
    }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    Buffer& buffer_;
};

inline void WipeBytes(QByteArray& bytes) {
    if (bytes.isEmpty() || !bytes.isDetached()) return;
    OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
}

// Writes the error text when an error out-parameter was given; false.
inline bool Fail(QString* error, const QString& text) {
    if (error != nullptr) *error = text;
    return false;
}

// Two digits a byte, high digit first. Every character must be 0-9, a-f or
// A-F; a final unpaired digit is ignored. False (out untouched) when a
// character is not a hex digit.
bool DecodeHexDigits(const QString& hex, QByteArray* out);

}  // namespace cdrc::crypto::detail
