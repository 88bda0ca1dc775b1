#pragma once

#include "tcrypto/unique_fd.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The one rule by which the program tells that a file is still the very one
// it made, and the steps that act on a file only under that rule: making a
// file that is recorded before its name appears, publishing it under its
// final name, and removing it. Every part of the program that publishes or
// removes a file it made goes through here (the record of files in flight,
// the jobs' temporaries, received files, the relocation of a database); the
// transfer library takes this unit in with its symbols kept local.
//
// A name is no proof, and neither is a number alone: a file system gives a
// freed inode to the next file at once. A file is the very one made when the
// name holds (never through a link) a regular file of this user's on the
// same device under the same inode, and
//   - while the program still holds the file open, that is enough: an inode
//     that is open is never given to another file;
//   - from a record (after the program was killed, or from a record of
//     another process), the record must also carry a number the file system
//     changes when it gives the inode to another file, equal to the file's
//     own: its birth time, or the inode's generation (ext4, XFS, Btrfs). A
//     record that carries neither (NFS and some FUSE file systems tell
//     neither) proves nothing, and neither does a record without a birth time
//     where the file system tells one.
namespace tcrypto {

namespace internal {

// What is known of one file.
struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool has_birth = false;
    std::int64_t birth_seconds = 0;
    std::uint32_t birth_nanoseconds = 0;
    // The inode's generation, where the file system tells it (FS_IOC_GETVERSION).
    bool has_generation = false;
    std::uint32_t generation = 0;
};

}  // namespace internal

using internal::file_identity;

// The identity of the file at `path` when it is a regular file of this
// user's (never through a link). False with errno ENOENT when nothing has the
// name, EEXIST when something else has it (a link, a folder, a pipe, another
// user's file), or the system's errno when it cannot be looked at. The
// generation is read from the file opened for reading; a file that cannot be
// opened (no read right) is identified without it.
bool identify_own_file(const std::string& path, file_identity& out);
// The same for the file `name` in the folder `dir` is open on.
bool identify_own_file_at(int dir, const std::string& name, file_identity& out);
// The identity of the file `fd` is open on (its generation too, unless `fd`
// is a path-only descriptor).
bool identify_open_file(int fd, file_identity& out);

// Whether `now` is the very file `recorded` was, by the record alone.
bool same_file(const file_identity& recorded, const file_identity& now);
// Whether a record of `recorded` can ever prove a file the very one: false
// when it carries no birth time and no generation.
bool proves_identity(const file_identity& recorded);
// Whether `now` is the file `held` is open on (a descriptor the program kept
// open since it made the file).
bool is_held_file(int held, const file_identity& now);

// An identity as text ("<device> <inode> <birth> <generation>", the birth and
// the generation "-" when the file system tells none) and back. The text
// without its generation, as earlier versions wrote it, reads as an identity
// without one. False for a malformed text.
std::string identity_text(const file_identity& identity);
bool parse_identity_text(std::string_view text, file_identity& out);

// A path-only descriptor of the file `fd` is open on, for the proofs and the
// publishing above, which keeps the file's inode from going to another file
// for as long as it is open. Invalid (errno set) when none can be made.
unique_fd hold_open_file(int fd);

// A file made by create_file_recorded.
struct made_file {
    unique_fd fd;  // open for writing; invalid when the file was not made
    file_identity identity;
    int error = 0;  // why it was not made
};

// Makes the file `name` in the folder `dir` is open on: write-only, mode
// 0600, exclusively, never through a link. `record` learns its identity
// before its name appears where the file system can make a file without a
// name (O_TMPFILE, then linked from its descriptor), elsewhere right after it
// is made by name; `unrecord` is called when a recorded file gets no name
// after all. When `record` fails the file is not made (or is removed again)
// and error is ECANCELED; EEXIST when the name is taken (by anything, a
// dangling link included).
made_file create_file_recorded(int dir, const std::string& name,
                               const std::function<bool(const file_identity&)>& record,
                               const std::function<void()>& unrecord);

// How a published file treats a file already at its final name.
enum class publish_mode {
    replace,        // replaced (a link there is replaced, never followed; a folder refuses)
    keep_existing,  // kept: publishing fails with EEXIST
};

// Gives the file `held` is open on the name `to`, where the program wrote it
// under `from` (in the same folder), and takes the name `from` from it. Never
// publishes anything else, and never removes what another process put at
// `from`:
//   - keep_existing links the file to `to` from its descriptor, so what `to`
//     gets is the very file written whatever lies at `from` by then;
//   - replace proves `from` holds the file, exchanges `from` and `to` in one
//     step and proves `to` holds it before the replaced file goes; a failed
//     proof exchanges them back, so the replaced file stays in place.
// Where a file system cannot do either, `from` is proven right before a
// rename by name and `to` right after (what another process put at `from`
// in between is moved back, never left published). False with `error` set
// when it fails: ESTALE when the name `from` no longer holds the file (or
// lost it on the way), EEXIST for a taken name with keep_existing, EISDIR
// for a folder at `to`, else the system's errno.
bool publish_held_file(int held, const std::string& from, const std::string& to, publish_mode mode, int& error);

// Removes the name `name` in the folder `dir` when it holds the file `held`
// is open on. True when it was removed.
bool remove_held_file_at(int dir, const std::string& name, int held);

namespace internal {
// The pieces of the identity's text, which the record of files in flight
// shares: a decimal number of at most 64 bits, and fields split at single
// spaces (an empty field makes a text malformed).
bool parse_decimal(std::string_view text, std::uint64_t& out);
std::vector<std::string_view> split_fields(std::string_view text);

// Tests only: called right before a file is published, with the name it was
// written under, so that a test can put something there at the worst moment
// (as another process may). Empty: nothing is called.
void set_before_publish(std::function<void(const std::string& from)> hook);

// Tests only: whether create_file_recorded makes files without a name first
// (the default where the file system can); false makes them by name, as on
// file systems that cannot.
void set_unnamed_creation(bool allowed);
}  // namespace internal

}  // namespace tcrypto
