/*
 * Plants files whose names look like a writer's temporary files and checks later that they are
 * still there, unchanged. The names range from dates and versions to the exact pattern: target,
 * ".tmp.", process id, thread id and a number. Make the list once and pass the same one to
 * PlantLookalikes and ExpectLookalikesKept, since another call forks again and may get another
 * process id.
 */
#include "cdrc/testsupport/TemporaryLookalikes.h"

#include "cdrc/testsupport/TestSupport.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

namespace cdrc::testsupport {

// The child exits at once and is waited for, so its id belongs to no process, not even a zombie,
// until the system hands it out again.
pid_t EndedProcessId() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

std::vector<Lookalike> TemporaryLookalikes(const std::string& target_name) {
    // A thread id can only be turned into text through a stream.
    std::ostringstream thread;
    thread << std::this_thread::get_id();
    const std::string ended = std::to_string(EndedProcessId());
    // The parent serves as a process that is running but is not the writer.
    const std::string parent = std::to_string(::getppid());
    const std::string self = std::to_string(::getpid());
    return {
        {"holiday.tmp.2023.12.01", "a date"},
        {"notes.tmp.2024.01.31", "a date"},
        {"scan.tmp.2023.12.01", "a date"},
        {"draft.tmp.31337.0.1", "a version"},
        {"backup.tmp.4000000.1.2", "a number above any process id"},
        {"release.tmp.1.2.3", "a version with the id of a process that runs"},
        {target_name + ".tmp." + ended + ".140022.0", "the exact pattern, its process has ended"},
        {target_name + ".tmp." + ended + "." + thread.str() + ".7", "the exact pattern, its process has ended"},
        {target_name + ".tmp." + parent + ".1.2", "the exact pattern, its process runs"},
        {target_name + ".tmp." + self + "." + thread.str() + ".999999", "the exact pattern of this very writer"},
        {"other.bin.tmp." + ended + ".1.0", "the exact pattern of another target, its process has ended"},
    };
}

// Derived from the name, so a file that was overwritten or swapped is noticed without keeping a
// copy: "scan.tmp.2023.12.01" holds "the user's own scan.tmp.2023.12.01".
std::string LookalikeContent(const Lookalike& file) { return "the user's own " + file.name; }

QStringList PlantLookalikes(const QString& folder, const std::vector<Lookalike>& files) {
    QStringList names;
    for (const auto& file : files) {
        const QString name = QString::fromStdString(file.name);
        WriteFile(folder + '/' + name, QByteArray::fromStdString(LookalikeContent(file)));
        names << name;
    }
    return names;
}

void ExpectLookalikesKept(const QString& folder, const std::vector<Lookalike>& files) {
    for (const auto& file : files) {
        const QString path = folder + '/' + QString::fromStdString(file.name);
        if (!QFileInfo::exists(path)) {
            // Reported without ending the check, so one run names all files that are gone.
            ADD_FAILURE() << file.name << " was removed: " << file.why;
            continue;
        }
        EXPECT_EQ(ReadFile(path).toStdString(), LookalikeContent(file)) << file.name << ": " << file.why;
    }
}

}  // namespace cdrc::testsupport
