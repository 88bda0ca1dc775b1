// A block file read back (the sealed item files of the crypto core).
// Whatever it holds, opening refuses it with the documented exceptions or
// gives items that lie within the file: their count is the trailer's, and
// together they are never longer than the file.

#include "FuzzSupport.h"

#include "tcrypto/blockfile.h"
#include "tcrypto/simple_sealed_file.h"

#include <QDir>
#include <QFile>

#include <stdexcept>
#include <vector>

namespace {

QString g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cdrc::fuzz::EnsureApplication();
    g_path = QDir(cdrc::fuzz::ScratchFolder()).filePath(QStringLiteral("items.blk"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        QFile file(g_path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) != static_cast<qint64>(size)) {
            cdrc::fuzz::Violation("input written", "cannot write " + g_path.toStdString());
        }
    }
    const std::string path = g_path.toStdString();
    try {
        tcrypto::internal::blockfile_v2 engine;
        engine.open_for_read(path.c_str());
        const std::uint64_t count = engine.item_count();
        std::vector<char> buffer(64);
        std::uint64_t items = 0;
        std::uint64_t total = 0;
        for (;;) {
            std::size_t length = 0;
            int result = engine.next_item(buffer.data(), buffer.size(), length);
            if (result == 3) {
                FUZZ_CHECK(length <= size, "an item longer than the file");
                buffer.resize(length);
                result = engine.next_item(buffer.data(), buffer.size(), length);
            }
            if (result == 1) {
                break;
            }
            FUZZ_CHECK(result == 0, "next_item gave " + std::to_string(result));
            ++items;
            total += length;
            FUZZ_CHECK(items <= count && total <= size, "more items or bytes than the file holds");
        }
        cdrc::fuzz::Trace(std::to_string(items) + " item(s)");
        FUZZ_CHECK(items == count, "read " + std::to_string(items) + " items of " + std::to_string(count));
        engine.close();
        // The same file through the sealed-item reader.
        tcrypto::simple_sealed_file reader(path, true);
        std::size_t length = 0;
        reader.next_item(buffer.data(), buffer.size(), length);
    } catch (const tcrypto::invalid_blockfile&) {
    } catch (const tcrypto::file_open_failure&) {}
    return 0;
}
