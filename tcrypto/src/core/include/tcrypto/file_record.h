#pragma once

#include "tcrypto/file_identity.h"
#include "tcrypto/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The record of the files in flight: what lets a program remove, after it was
// killed, exactly the files it made and had not finished with, and nothing
// else. A name is no proof that a file is ours; the record is.
//
// A process that keeps a record writes it into a folder of the program's own
// (keep_file_record_in): one record file per process, held locked for the
// process's life, to which each recorded file is added before its name
// appears (its path and the identity of the very file, file_identity.h) and
// from which it is cleared once it is renamed away or removed. A process that
// configures no folder (another program using these libraries) keeps no
// record, and nothing of its files is ever swept.
//
// remove_recorded_leftovers, run at the program's start, reads the records
// whose lock nobody holds any more (their process has ended, however it
// ended, whatever process has its id since) and removes each file still
// named there that is still the very file recorded, by the rule of
// file_identity.h.
namespace tcrypto {

namespace internal {
class record_file;
}  // namespace internal

// Keeps this process's record in `folder` from now on. The folder is created
// owner-only (0700) when it is missing; an existing one must be a real folder
// of this user's that nobody else can write to (never through a link). An
// empty folder stops keeping a record. False (errno set) when the folder
// cannot be used; no record is kept then.
bool keep_file_record_in(const std::string& folder);

// What a recorded file is, which decides when a leftover of it is removed.
enum class recorded_kind : char {
    // Written and then renamed over its target: removed while it is still
    // the very file recorded.
    temporary = 't',
    // An empty file that holds a name until a job puts its output there:
    // removed while it is still the very file recorded and still empty.
    reservation = 'r',
    // A file received under its final name plus ".part", renamed to that
    // name once whole: removed while it is still the very file recorded,
    // under a name that ends in ".part".
    partial = 'p',
};

// One file this process makes: created exclusively, owner-only, never through
// a link, and recorded before its name appears (where the file system can
// make a file without a name; elsewhere right after it is created).
class recorded_file {
public:
    recorded_file() = default;
    // Leaves the entry in the record: a file neither forgotten nor removed
    // is settled by the next start's sweep.
    ~recorded_file();
    recorded_file(recorded_file&&) noexcept;
    recorded_file& operator=(recorded_file&&) noexcept;
    recorded_file(const recorded_file&) = delete;
    recorded_file& operator=(const recorded_file&) = delete;

    // Creates `path` (write-only, mode 0600) and hands its descriptor to
    // `out`. False with error() when it cannot be created; EEXIST when the
    // name is taken (by anything, a dangling link included).
    bool create(const std::string& path, recorded_kind kind, unique_fd& out);

    // Whether `path()` still names the very file created (the object holds
    // the file open until it is removed or forgotten, so device and inode
    // prove it).
    bool still_there() const;
    // Removes the file when it is still the very file created (and, for a
    // reservation, still empty), then clears the entry. True when the file
    // was removed.
    bool remove();
    // The file is no longer this process's to remove (it was renamed away,
    // or is kept): the entry is cleared, the file is left as it is.
    void forget();
    // Gives the very file created the name `to` (publish_held_file), then
    // forgets it. False with error() when it fails; the entry stays then, for
    // remove() or the next start.
    bool publish(const std::string& to, publish_mode mode);

    bool active() const { return active_; }
    const std::string& path() const { return path_; }
    int error() const { return error_; }

private:
    void clear_entry();

    std::string path_;
    recorded_kind kind_ = recorded_kind::temporary;
    bool active_ = false;
    int error_ = 0;
    internal::file_identity identity_;
    // The file, held open (path only) while it is this object's.
    unique_fd held_;
    // The record the entry went to (none when no record is kept) and its id.
    std::shared_ptr<internal::record_file> record_;
    std::uint64_t entry_id_ = 0;
};

// What remove_recorded_leftovers did.
struct leftover_sweep {
    std::size_t removed = 0;  // files removed
    std::size_t kept = 0;     // recorded files left for a later start (in use, unreadable)
    std::size_t records = 0;  // records of ended processes settled and removed
    // Recorded files left for good: their file system tells neither a birth
    // time nor a generation, so nothing proves them the files made.
    std::vector<std::string> unproven;
};

// Removes what the processes whose records lie in `folder` left behind, for
// every record whose process has ended: each recorded file still named as
// recorded that is still the very file recorded, a regular file of this
// user's that nobody holds locked (a reservation only while it is empty).
// Anything else is left alone. A record whose files are all settled is
// removed; one with a file that could not be settled stays for a later
// start. Records of running processes (this one's included) are not read,
// nor is anything in a folder that keep_file_record_in would refuse, nor a
// record file with a second name (another user may have linked it there).
leftover_sweep remove_recorded_leftovers(const std::string& folder);

namespace internal {

// One entry of a record that was added and not cleared.
struct record_entry {
    std::uint64_t id = 0;
    recorded_kind kind = recorded_kind::temporary;
    file_identity identity;
    std::string path;  // absolute
};

// A record's contents read back: the writer's process id (0 when the
// record's first line is missing or malformed, and then no entries) and its
// open entries in the order they were added. Malformed and unfinished lines
// are skipped.
struct record_contents {
    long writer_pid = 0;
    std::vector<record_entry> open;
};
record_contents read_record(std::string_view text);

}  // namespace internal

}  // namespace tcrypto
