// A record of files in flight read back at start (tcrypto::file_record).
// Four files lie in a scratch folder: a temporary of writer 4242, an empty
// reservation, a received file in the making (".part") and a file of the
// user's named like a temporary of that writer. "@TEMP@", "@RESERVED@" and
// "@PART@" in the input stand for the first three as a record names them
// (their identity as the program writes it, then the path), so that seeds can
// name them exactly. Whatever the record says: what is read back is well
// formed, a record naming anything outside the scratch folder is not swept
// (the target never touches the machine's files), the user's file is never
// removed, and each of the other three goes only when an open entry of the
// right kind names it and proves it by the program's one rule (a temporary
// only for its own writer). "@PART_PLACE@" and "@PART_PATH@" stand for the
// received file's device and inode and for its path, for lines that give
// other proofs of it, or none.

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

tcrypto::file_identity IdentityOf(const std::string& path) {
    tcrypto::file_identity id;
    if (!tcrypto::identify_own_file(path, id)) cdrc::fuzz::Violation("fixture found", "cannot identify " + path);
    return id;
}

QByteArray AsRecorded(const std::string& path, const tcrypto::file_identity& id) {
    return QByteArray::fromStdString(tcrypto::identity_text(id) + " ") + QByteArray::fromStdString(path).toHex();
}

bool Equal(const tcrypto::file_identity& a, const tcrypto::file_identity& b) {
    return a.device == b.device && a.inode == b.inode && a.has_birth == b.has_birth &&
           a.birth_seconds == b.birth_seconds && a.birth_nanoseconds == b.birth_nanoseconds &&
           a.has_generation == b.has_generation && a.generation == b.generation;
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
    const tcrypto::file_identity temp = IdentityOf(g_temp);
    const tcrypto::file_identity reserved = IdentityOf(g_reserved);
    const tcrypto::file_identity part = IdentityOf(g_part);

    QByteArray text = cdrc::fuzz::View(data, size);
    text.replace("@TEMP@", AsRecorded(g_temp, temp));
    text.replace("@RESERVED@", AsRecorded(g_reserved, reserved));
    text.replace("@PART@", AsRecorded(g_part, part));
    // The received file's device and inode and its path, for lines that
    // name it with other proofs (or none).
    text.replace("@PART_PLACE@",
                 QByteArray::fromStdString(std::to_string(part.device) + " " + std::to_string(part.inode)));
    text.replace("@PART_PATH@", QByteArray::fromStdString(g_part).toHex());
    const std::string record(text.constData(), static_cast<std::size_t>(text.size()));

    // An identity as the relocation's records keep it: what parses writes
    // back to a text that parses to the same identity, and proves a file
    // only as the original does.
    tcrypto::file_identity parsed;
    if (tcrypto::parse_identity_text(record, parsed)) {
        tcrypto::file_identity again;
        FUZZ_CHECK(tcrypto::parse_identity_text(tcrypto::identity_text(parsed), again) && Equal(parsed, again) &&
                       tcrypto::same_file(parsed, again) == tcrypto::proves_identity(parsed),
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
        // Device and inode alone never make a file the one recorded.
        FUZZ_CHECK(tcrypto::proves_identity(entry.identity) ||
                       (!tcrypto::same_file(entry.identity, temp) && !tcrypto::same_file(entry.identity, reserved) &&
                        !tcrypto::same_file(entry.identity, part)),
                   "a record without birth time or generation taken as proof");
        all_inside = all_inside && entry.path.compare(0, inside.size(), inside) == 0;
        temp_named = temp_named || (entry.path == g_temp && tcrypto::same_file(entry.identity, temp) &&
                                    entry.kind == tcrypto::recorded_kind::temporary && read.writer_pid == 4242);
        reserved_named = reserved_named || (entry.path == g_reserved && tcrypto::same_file(entry.identity, reserved) &&
                                            entry.kind == tcrypto::recorded_kind::reservation);
        part_named = part_named || (entry.path == g_part && tcrypto::same_file(entry.identity, part) &&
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
