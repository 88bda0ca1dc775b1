#pragma once

// Ed25519 signing keys for installers served by fake update sources. None is
// kept in the repository: a test makes a fresh key and gives its public half
// to the program it tests through the update settings.

#include <QByteArray>

namespace cdrc::testsupport {

class TestInstallerSigner {
public:
    // A new random key.
    static TestInstallerSigner Generate();
    // The key of a 32-byte private seed kept outside the repository (the
    // seed of a developer's own runs); throws for any other length.
    static TestInstallerSigner FromSeed(const QByteArray& seed);

    // 32 raw bytes.
    QByteArray PublicKey() const;
    // The 64-byte detached signature of `message`.
    QByteArray Sign(const QByteArray& message) const;

private:
    explicit TestInstallerSigner(QByteArray seed) : seed_(std::move(seed)) {}
    QByteArray seed_;
};

}  // namespace cdrc::testsupport
