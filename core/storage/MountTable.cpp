/*
 * Reads the mount table of the current process and finds the mount that holds a path. Each line is
 * split into fields, checked and unescaped into an entry that owns its texts. A look-up first
 * makes the path canonical, then picks the longest mount point that contains it. A separate check
 * tells whether a mount source is a block device.
 */
#include "storage/MountTable.h"

#include "storage/StorageFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace cdrc::storage {

namespace {

// The fields are views into the line and are valid only as long as its text is. Runs of spaces
// produce no empty fields.
std::vector<std::string_view> SplitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        if (pos >= line.size()) break;
        const size_t end = std::min(line.find(' ', pos), line.size());
        fields.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return fields;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes space, tab, line feed and backslash in paths as "\ooo".
std::string Unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape needs all four characters; a shorter one at the end of the text is copied as
        // it stands.
        if (text[i] == '\\' && i + 3 < text.size() && IsOctal(text[i + 1]) && IsOctal(text[i + 2]) &&
            IsOctal(text[i + 3])) {
            // Each octal digit gives three bits: "\040" becomes 0 + 4 * 8 + 0 = 32, a space.
            out.push_back(
                static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0')));
            // Together with the loop's own step this passes the whole escape, so decoded
            // characters are not decoded again: "\134040" becomes the text "\040", not a space.
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool ParseUnsigned(std::string_view text, unsigned* out) {
    // Nine digits give at most 999999999, which fits a 32-bit unsigned, so the loop needs no
    // overflow check.
    if (text.empty() || text.size() > 9) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    *out = value;
    return true;
}

bool IsWithin(const std::string& path, const std::string& mountPoint) {
    // The root needs its own case because its text already ends in "/": for "/etc" the general
    // test would look for a "/" at index 1 and find "e".
    if (mountPoint == "/") return !path.empty() && path[0] == '/';
    // The character after the prefix must end a component, so "/mnt/abc" holds "/mnt/abc/x" but
    // not "/mnt/abcd".
    return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

void ClearAll(std::string* a, std::string* b, std::string* c) {
    for (std::string* s : {a, b, c}) {
        if (s) s->clear();
    }
}

}  // namespace

std::optional<MountEntry> ParseMountInfoLine(std::string_view line) {
    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    const std::vector<std::string_view> f = SplitFields(line);
    // Six fixed fields, the dash and three fields after it make ten, the least a line has when it
    // carries no optional fields.
    if (f.size() < 10) return std::nullopt;
    // The search starts after the fixed fields, so a "-" among them is not taken for the
    // separator. One optional field moves the dash from index 6 to 7.
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // Also catches a line without a separator, where dash has reached f.size().
    if (dash + 2 >= f.size()) return std::nullopt;
    const std::string_view device = f[2];
    const size_t colon = device.find(':');
    MountEntry entry;
    if (colon == std::string_view::npos || !ParseUnsigned(device.substr(0, colon), &entry.major) ||
        !ParseUnsigned(device.substr(colon + 1), &entry.minor)) {
        return std::nullopt;
    }
    entry.root = Unescape(f[3]);
    entry.mount_point = Unescape(f[4]);
    entry.fs_type = Unescape(f[dash + 1]);
    entry.source = Unescape(f[dash + 2]);
    if (entry.mount_point.empty() || entry.mount_point[0] != '/') return std::nullopt;
    return entry;
}

std::vector<MountEntry> ReadMountTable() {
    std::vector<MountEntry> table;
    // If the file cannot be opened, the first getline fails and the table stays empty, so a
    // look-up finds no mount.
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (std::optional<MountEntry> entry = ParseMountInfoLine(line)) table.push_back(std::move(*entry));
    }
    return table;
}

const MountEntry* FindMountForPath(const std::vector<MountEntry>& table, const std::string& path) {
    const MountEntry* best = nullptr;
    for (const MountEntry& entry : table) {
        if (!IsWithin(path, entry.mount_point)) continue;
        // The longest mount point wins, so "/mnt/abc" beats "/". On equal length the later entry
        // wins, which matters when two mounts share a mount point.
        if (!best || entry.mount_point.size() >= best->mount_point.size()) best = &entry;
    }
    // Points into the table, so it is valid only while the table exists and is not changed; null
    // when nothing holds the path.
    return best;
}

bool ResolveMountInfoForPath(const std::string& path, std::string* resolvedPath, std::string* mountPoint,
                             std::string* mountSource) {
    // Clearing first leaves empty outputs on each failure below. It also means that `path` must
    // not be the same string as one of the outputs.
    ClearAll(resolvedPath, mountPoint, mountSource);
    std::string canonical;
    if (!ResolveRealPath(path, &canonical)) return false;
    const std::vector<MountEntry> table = ReadMountTable();
    const MountEntry* mount = FindMountForPath(table, canonical);
    if (!mount) return false;
    if (resolvedPath) *resolvedPath = canonical;
    // Copied out, because the entry belongs to the local table and is gone after the return.
    if (mountPoint) *mountPoint = mount->mount_point;
    if (mountSource) *mountSource = mount->source;
    return true;
}

bool BuildDevicePathFromMountSource(const std::string& mountSource, std::string* devicePath) {
    if (devicePath) devicePath->clear();
    // Sources such as "tmpfs" or "proc" are not paths and would otherwise be looked up relative to
    // the working directory.
    if (mountSource.empty() || mountSource[0] != '/') return false;
    struct stat st {};
    // stat follows symbolic links, so a link to a block device passes, and the path is returned as
    // given, not as the link's target.
    if (::stat(mountSource.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    if (devicePath) *devicePath = mountSource;
    return true;
}

}  // namespace cdrc::storage
