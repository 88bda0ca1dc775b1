#include "ops/formats/SingleApplyFile.h"

#include <cdrc/testsupport/TestSupport.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

using cdrc::ReadSingleApplyFile;
using cdrc::SingleApplyFile;
using cdrc::SingleApplyFileRead;
using cdrc::testsupport::TempDir;
using cdrc::testsupport::WriteFile;

class SingleApplyFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder's own path may run through links; pinned reads need the real one.
        base_ = QDir(dir_.path()).canonicalPath();
        ASSERT_TRUE(QDir(base_).mkpath(QStringLiteral("real")));
        WriteFile(At("real/data.bin"), data_);
        ASSERT_TRUE(QFile::link(At("real/data.bin"), At("file-link")));
        ASSERT_TRUE(QFile::link(At("real"), At("dir-link")));
        ASSERT_EQ(::mkfifo(At("pipe").toUtf8().constData(), 0600), 0);
    }
    QString At(const char* relative) const { return base_ + QLatin1Char('/') + QLatin1String(relative); }

    TempDir dir_;
    QString base_;
    const QByteArray data_ = QByteArray("exported bytes\n").repeated(1000);
};

TEST_F(SingleApplyFileTest, ReadsSizeAndHashOfTheFileItOpened) {
    const QString expected = QString::fromLatin1(QCryptographicHash::hash(data_, QCryptographicHash::Sha256).toHex());
    for (const bool pinned : {false, true}) {
        SingleApplyFile file;
        ASSERT_EQ(ReadSingleApplyFile(At("real/data.bin"), pinned, &file), SingleApplyFileRead::kOk) << pinned;
        EXPECT_EQ(file.hash, expected);
        EXPECT_EQ(file.size, static_cast<uint64_t>(data_.size()));
    }
    // Unpinned, links are followed as for any path.
    SingleApplyFile viaLink;
    ASSERT_EQ(ReadSingleApplyFile(At("dir-link/data.bin"), false, &viaLink), SingleApplyFileRead::kOk);
    EXPECT_EQ(viaLink.hash, expected);
}

TEST_F(SingleApplyFileTest, RefusedFiles) {
    struct Case {
        const char* path;
        bool pinned;
        SingleApplyFileRead expected;
    };
    const Case cases[] = {
        {"missing.bin", false, SingleApplyFileRead::kNotRegularFile},
        {"real", false, SingleApplyFileRead::kNotRegularFile},
        // A pipe is refused without waiting for a writer.
        {"pipe", false, SingleApplyFileRead::kNotRegularFile},
        // A checked real path that has become a link, itself or on the way.
        {"file-link", true, SingleApplyFileRead::kMoved},
        {"dir-link/data.bin", true, SingleApplyFileRead::kMoved},
    };
    for (const Case& c : cases) {
        SingleApplyFile file{QStringLiteral("untouched"), 7};
        EXPECT_EQ(ReadSingleApplyFile(At(c.path), c.pinned, &file), c.expected) << c.path;
        EXPECT_EQ(file.hash, QStringLiteral("untouched")) << c.path;
    }
    // A regular file whose content cannot be read (the process memory has
    // nothing mapped at offset 0).
    EXPECT_EQ(ReadSingleApplyFile(QStringLiteral("/proc/self/mem"), false, nullptr), SingleApplyFileRead::kUnreadable);
}

}  // namespace
