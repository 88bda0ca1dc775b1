// The two JSON texts stored in an instance row, as a server reply or an old
// row may hold them. The input is the acl text, then (after "%%" lines) the
// extra text and a forwarded key. Properties: what the acl writer writes
// reads back the same (every file's fields, its size included) and writes
// the same text again; the extra writers set exactly their own key.

#include "FuzzSupport.h"

#include "ops/formats/InstanceJson.h"

namespace {

using namespace cdrc::instance_apply;

// A text as it survives UTF-8 (a lone surrogate becomes a replacement character).
QString ThroughUtf8(const QString& text) { return QString::fromUtf8(text.toUtf8()); }

void CheckAcl(const QString& acl) {
    const QList<cdrc::InstanceApplyFileInfo> files = ParseAclFiles(acl);
    const QString written = BuildAclJson(files);
    const QList<cdrc::InstanceApplyFileInfo> reread = ParseAclFiles(written);
    FUZZ_CHECK(reread.size() == files.size(), "written " + written.toStdString());
    for (qsizetype i = 0; i < files.size(); ++i) {
        const cdrc::InstanceApplyFileInfo& a = files[i];
        const cdrc::InstanceApplyFileInfo& b = reread[i];
        FUZZ_CHECK(b.file_size == a.file_size, "file_size " + std::to_string(a.file_size) + " read back as " +
                                                   std::to_string(b.file_size) + " from " + written.toStdString());
        FUZZ_CHECK(b.is_master == a.is_master && b.file_name == ThroughUtf8(a.file_name) &&
                       b.file_path == ThroughUtf8(a.file_path) && b.file_code == ThroughUtf8(a.file_code) &&
                       b.file_hash == ThroughUtf8(a.file_hash),
                   "a field changed on the way through " + written.toStdString());
    }
    FUZZ_CHECK(BuildAclJson(reread) == written, "writing what was read changed " + written.toStdString());
}

void CheckExtra(const QString& extra, const QString& key, int32_t id) {
    const QString withId = WithSarnixDomainId(extra, id);
    FUZZ_CHECK(ParseSarnixDomainId(withId) == id, "domain id lost in " + withId.toStdString());
    FUZZ_CHECK(ParseForwardedSkey(withId) == ThroughUtf8(ParseForwardedSkey(extra)), "setting the id changed the key");
    const QString withKey = WithForwardedSkey(extra, key);
    FUZZ_CHECK(ParseForwardedSkey(withKey) == ThroughUtf8(key), "key lost in " + withKey.toStdString());
    FUZZ_CHECK(ParseSarnixDomainId(withKey) == ParseSarnixDomainId(extra), "setting the key changed the id");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cdrc::fuzz::EnsureApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QList<QByteArray> parts = cdrc::fuzz::SplitParts(cdrc::fuzz::View(data, size));
    CheckAcl(QString::fromUtf8(parts.value(0)));
    const QString extra = QString::fromUtf8(parts.value(1));
    CheckExtra(extra, QString::fromUtf8(parts.value(2)), ParseSarnixDomainId(extra) ^ static_cast<int32_t>(size));
    return 0;
}
