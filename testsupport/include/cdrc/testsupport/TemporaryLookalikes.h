#pragma once

// Files of the user's whose names read like the temporaries the program
// writes ("<target>.tmp.<pid>.<thread id>.<counter>"): dates, versions, and
// the very pattern with the id of a process that runs and of one that has
// ended. None of them is ever the program's to remove.

#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <string>
#include <vector>

namespace cdrc::testsupport {

struct Lookalike {
    std::string name;
    std::string why;  // for the failure message
};

// The names, for a job whose output is named `target_name` (the exact
// pattern is given for that target).
std::vector<Lookalike> TemporaryLookalikes(const std::string& target_name);

// A process id that no process has: a child that has ended and been reaped.
pid_t EndedProcessId();

// What each lookalike holds: the name itself, so a file that was replaced by
// another one's content shows too.
std::string LookalikeContent(const Lookalike& file);

// Writes each of `files` into `folder` with its LookalikeContent; returns
// their names, in the order given.
QStringList PlantLookalikes(const QString& folder, const std::vector<Lookalike>& files);

// Fails the calling test for each of `files` that is gone from `folder` or
// no longer holds its LookalikeContent, naming the file and why it looks
// like a temporary.
void ExpectLookalikesKept(const QString& folder, const std::vector<Lookalike>& files);

}  // namespace cdrc::testsupport
