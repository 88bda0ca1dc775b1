#pragma once

// Ed25519 signing keys for installers served by fake update sources: the key
// whose public half the desktop program's test profile trusts, or a fresh one.

#include <QByteArray>

namespace cdrc::testsupport {

class TestInstallerSigner {
public:
    // The test profile's signing key (its public key is the build's default
    // CINDREL_UPDATE_TEST_PUBLIC_KEY).
    static TestInstallerSigner TestProfileKey();
    // A new random key.
    static TestInstallerSigner Generate();

    // 32 raw bytes.
    QByteArray PublicKey() const;
    // The 64-byte detached signature of `message`.
    QByteArray Sign(const QByteArray& message) const;

private:
    explicit TestInstallerSigner(QByteArray seed) : seed_(std::move(seed)) {}
    QByteArray seed_;
};

}  // namespace cdrc::testsupport
