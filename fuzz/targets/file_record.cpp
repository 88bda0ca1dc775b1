// A record of files in flight read back at start (tcrypto::file_record).
// Four files lie in a scratch folder: a temporary of writer 4242, an empty
// reservation, a received file in the making (".part") and a file of the
// user's named like a temporary of that writer. "@TEMP@", "@RESERVED@" and
// "@PART@" in the input stand for the first three as a record names them
// (device, inode, birth time and path), so that seeds can name them exactly.
// Whatever the record says: what is read back is well formed, a record naming
// anything outside the scratch folder is not swept (the target never touches
// the machine's files), the user's file is never removed, and each of the other
// three goes only when an open entry of the right kind names it exactly (a
// temporary only for its own writer).

#include "FuzzSupport.h"

#include "tcrypto/file_record.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <set>
#include <string>

namespace {

QString g_victims;
QString g_records;
std::string g_temp;
std::string g_reserved;
std::string g_part;
std::string g_users;

void Put(const std::string& path, const QByteArray& content) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) {
        cdrc::fuzz::Violation("fixture written", "cannot write " + path);
    }
}

tcrypto::internal::file_identity IdentityOf(const std::string& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
        cdrc::fuzz::Violation("fixture found", "cannot stat " + path);
    }
    tcrypto::internal::file_identity id;
    id.device = ::makedev(st.stx_dev_major, st.stx_dev_minor);
    id.inode = st.stx_ino;
    id.has_birth = (st.stx_mask & STATX_BTIME) != 0;
    id.birth_seconds = id.has_birth ? st.stx_btime.tv_sec : 0;
    id.birth_nanoseconds = id.has_birth ? st.stx_btime.tv_nsec : 0;
    return id;
}

QByteArray AsRecorded(const std::string& path, const tcrypto::internal::file_identity& id) {
    const std::string birth =
        id.has_birth ? std::to_string(id.birth_seconds) + "." + std::to_string(id.birth_nanoseconds) : std::string("-");
    return QByteArray::fromStdString(std::to_string(id.device) + " " + std::to_string(id.inode) + " " + birth + " ") +
           QByteArray::fromStdString(path).toHex();
}

// The recorded identity is that of the file: the same inode of the same
// device, born at the recorded moment when one is recorded.
bool Same(const tcrypto::internal::file_identity& recorded, const tcrypto::internal::file_identity& file) {
    return recorded.device == file.device && recorded.inode == file.inode &&
           (!recorded.has_birth || (file.has_birth && recorded.birth_seconds == file.birth_seconds &&
                                    recorded.birth_nanoseconds == file.birth_nanoseconds));
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cdrc::fuzz::EnsureApplication();
    g_victims = cdrc::fuzz::FreshFolder(QStringLiteral("victims"));
    g_records = cdrc::fuzz::FreshFolder(QStringLiteral("records"));
    QFile::setPermissions(g_records, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    g_temp = (g_victims + QStringLiteral("/out.bin.tmp.4242.1.0")).toStdString();
    g_reserved = (g_victims + QStringLiteral("/reserved.bin")).toStdString();
    g_part = (g_victims + QStringLiteral("/received.bin.part")).toStdString();
    g_users = (g_victims + QStringLiteral("/users.bin.tmp.4242.1.1")).toStdString();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const std::string& path : {g_temp, g_reserved, g_part, g_users}) ::unlink(path.c_str());
    Put(g_temp, "partial");
    Put(g_reserved, QByteArray());
    Put(g_part, "half a file");
    Put(g_users, "the user's");
    const tcrypto::internal::file_identity temp = IdentityOf(g_temp);
    const tcrypto::internal::file_identity reserved = IdentityOf(g_reserved);
    const tcrypto::internal::file_identity part = IdentityOf(g_part);

    QByteArray text = cdrc::fuzz::View(data, size);
    text.replace("@TEMP@", AsRecorded(g_temp, temp));
    text.replace("@RESERVED@", AsRecorded(g_reserved, reserved));
    text.replace("@PART@", AsRecorded(g_part, part));
    const std::string record(text.constData(), static_cast<std::size_t>(text.size()));

    // An identity as the relocation's records keep it: what parses writes
    // back to a text that parses to the same identity.
    tcrypto::file_identity parsed;
    if (tcrypto::parse_identity_text(record, parsed)) {
        tcrypto::file_identity again;
        FUZZ_CHECK(tcrypto::parse_identity_text(tcrypto::identity_text(parsed), again) &&
                       tcrypto::same_file(parsed, again) && tcrypto::same_file(again, parsed),
                   "an identity that does not read back");
    }

    const tcrypto::internal::record_contents read = tcrypto::internal::read_record(record);
    FUZZ_CHECK(read.writer_pid >= 0, "a negative writer");
    FUZZ_CHECK(read.writer_pid != 0 || read.open.empty(), "entries without a header");
    const std::string inside = g_victims.toStdString() + "/";
    bool all_inside = true;
    bool temp_named = false;
    bool reserved_named = false;
    bool part_named = false;
    std::set<std::uint64_t> ids;
    for (const tcrypto::internal::record_entry& entry : read.open) {
        FUZZ_CHECK(entry.id != 0 && ids.insert(entry.id).second, "an id of 0 or twice open");
        FUZZ_CHECK(entry.kind == tcrypto::recorded_kind::temporary ||
                       entry.kind == tcrypto::recorded_kind::reservation ||
                       entry.kind == tcrypto::recorded_kind::partial,
                   "an unknown kind");
        FUZZ_CHECK(entry.path.size() > 1 && entry.path.front() == '/' && entry.path.back() != '/' &&
                       entry.path.find('\0') == std::string::npos,
                   "a path that is not absolute: " + entry.path);
        all_inside = all_inside && entry.path.compare(0, inside.size(), inside) == 0;
        temp_named = temp_named || (entry.path == g_temp && Same(entry.identity, temp) &&
                                    entry.kind == tcrypto::recorded_kind::temporary && read.writer_pid == 4242);
        reserved_named = reserved_named || (entry.path == g_reserved && Same(entry.identity, reserved) &&
                                            entry.kind == tcrypto::recorded_kind::reservation);
        part_named = part_named || (entry.path == g_part && Same(entry.identity, part) &&
                                    entry.kind == tcrypto::recorded_kind::partial);
    }
    cdrc::fuzz::Trace(std::to_string(read.open.size()) + " open entr(ies)" + (all_inside ? "" : ", some outside"));
    if (!all_inside) return 0;

    const std::string record_path = (g_records + QStringLiteral("/4242-0000000000000001.record")).toStdString();
    Put(record_path, text);
    const tcrypto::leftover_sweep swept = tcrypto::remove_recorded_leftovers(g_records.toStdString());
    ::unlink(record_path.c_str());
    FUZZ_CHECK(Exists(g_users), "the user's file was removed");
    FUZZ_CHECK(Exists(g_temp) != temp_named, "the temporary went without being named, or stayed named");
    FUZZ_CHECK(Exists(g_reserved) != reserved_named, "the reservation went without being named, or stayed named");
    FUZZ_CHECK(Exists(g_part) != part_named, "the received part went without being named, or stayed named");
    FUZZ_CHECK(swept.removed == static_cast<std::size_t>(temp_named) + reserved_named + part_named, "a wrong count");
    return 0;
}
