// A sealed file handed to the unsealing job (for example one copied from an
// instance or received from a peer). Whatever it holds, unsealing ends with
// complete, cancelled or malformed, or one of the failures the toolkit
// documents; a completed plaintext is whole chunks of the records read.
// The key is the recipient key of the toolkit's sealed-file test vector, so
// that file is a valid seed.

#include "FuzzSupport.h"

#include "tcrypto/crypto_pack.h"
#include "tcrypto/seal_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>
#include <stdexcept>

namespace {

using bytes = tcrypto::crypto_pack_interface::bytes;

std::shared_ptr<tcrypto::default_crypto_pack> g_pack;
bytes g_key;
QString g_in;
QString g_out;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cdrc::fuzz::EnsureApplication();
    g_pack = std::make_shared<tcrypto::default_crypto_pack>();
    const QByteArray key = QByteArray::fromHex("665d0698dbc8fb95afc25c3a4d9cf280d87a585b7999243ca6008fd03258975f");
    g_key = bytes(reinterpret_cast<const uint8_t*>(key.constData()), static_cast<size_t>(key.size()));
    g_in = QDir(cdrc::fuzz::ScratchFolder()).filePath(QStringLiteral("in.sealed"));
    g_out = QDir(cdrc::fuzz::ScratchFolder()).filePath(QStringLiteral("out.plain"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        QFile file(g_in);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) != static_cast<qint64>(size)) {
            cdrc::fuzz::Violation("input written", "cannot write " + g_in.toStdString());
        }
    }
    QFile::remove(g_out);
    bytes hash;
    int result = -2;
    try {
        result = tcrypto::unseal_file(g_pack.get(), g_key, g_in.toStdString(), g_out.toStdString(), hash);
    } catch (const std::runtime_error&) {
        // A record that does not decrypt: a documented failure.
    } catch (const std::invalid_argument&) {}
    cdrc::fuzz::Trace("unseal gave " + std::to_string(result));
    if (result == 0) {
        const qint64 plain = QFileInfo(g_out).size();
        // Each record adds its length field and 92 bytes to its chunk.
        FUZZ_CHECK(plain >= 0 && static_cast<size_t>(plain) <= size, "unsealed more than was sealed");
        FUZZ_CHECK(hash.size() == 32, "a completed unseal without its data hash");
    } else {
        FUZZ_CHECK(result != 1, "cancelled without being asked");
    }
    return 0;
}
