#pragma once

// Helpers shared by the transfer library's tests: deterministic file
// contents, control-message parsing and the builders of incoming messages.

#include "cdrc/testsupport/TestSupport.h"
#include "cdrc/transfer/WireBasics.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace cdrc::transfer::testing {

// `size` pseudo-random bytes, the same for the same seed.
inline std::vector<std::byte> PatternBytes(std::uint64_t size, std::uint64_t seed = 7) {
    std::vector<std::byte> bytes(size);
    std::mt19937_64 rng(seed);
    for (std::uint64_t i = 0; i < size; i += 8) {
        const std::uint64_t word = rng();
        for (std::uint64_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = std::byte(word >> (8 * j));
    }
    return bytes;
}

inline void WriteBytes(const std::filesystem::path& path, const std::vector<std::byte>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::byte> ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> bytes(chars.size());
    for (std::size_t i = 0; i < chars.size(); ++i) bytes[i] = std::byte(chars[i]);
    return bytes;
}

// Names of the entries of a folder, sorted.
inline std::vector<std::string> FolderEntries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The local addresses ("address:port" as the kernel lists them) of this
// process's sockets listed in the kernel tables `tables` (e.g.
// "/proc/net/udp"), each as "<table> <address:port>".
inline std::vector<std::string> OwnSockets(const std::vector<std::string>& tables) {
    namespace fs = std::filesystem;
    std::set<std::string> inodes;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<std::string> found;
    for (const std::string& table : tables) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column heads
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (inodes.count(inode)) found.push_back(table + " " + local);
        }
    }
    return found;
}

// Kernel order: IPv4 as one little-endian word, IPv6 as four.
inline bool IsAnyAddress(const std::string& address) { return address.find_first_not_of('0') == std::string::npos; }
inline bool IsLoopbackAddress(const std::string& address) {
    const bool loopback4 = address.size() == 8 && address.substr(6, 2) == "7F";
    const bool loopback6 = address == "00000000000000000000000001000000";
    const bool mappedLoopback =
        address.size() == 32 && address.substr(0, 24) == "0000000000000000FFFF0000" && address.substr(30, 2) == "7F";
    return loopback4 || loopback6 || mappedLoopback;
}
inline std::string AddressOf(const std::string& listed) {
    const std::string local = listed.substr(listed.find(' ') + 1);
    return local.substr(0, local.find(':'));
}

// The local addresses of this process's UDP and TCP sockets that are bound
// to an address other than loopback. Sockets bound to no address or to
// every address are not listed.
inline std::vector<std::string> SocketsOffLoopback() {
    std::vector<std::string> found;
    for (const std::string& socket :
         OwnSockets({"/proc/net/udp", "/proc/net/tcp", "/proc/net/udp6", "/proc/net/tcp6"})) {
        const std::string address = AddressOf(socket);
        if (!IsAnyAddress(address) && !IsLoopbackAddress(address)) found.push_back(socket);
    }
    return found;
}

// The local addresses of this process's UDP sockets bound to loopback.
inline std::vector<std::string> UdpSocketsOnLoopback() {
    std::vector<std::string> found;
    for (const std::string& socket : OwnSockets({"/proc/net/udp", "/proc/net/udp6"}))
        if (IsLoopbackAddress(AddressOf(socket))) found.push_back(socket);
    return found;
}

inline QJsonObject ParseEnvelope(const std::string& text) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

inline std::string TypeOf(const std::string& text) {
    return ParseEnvelope(text).value(QStringLiteral("type")).toString().toStdString();
}

inline QJsonObject PayloadOf(const std::string& text) {
    return ParseEnvelope(text).value(QStringLiteral("payload")).toObject();
}

// The texts of one type among `texts`.
inline std::vector<std::string> OfType(const std::vector<std::string>& texts, const std::string& type) {
    std::vector<std::string> found;
    for (const auto& text : texts)
        if (TypeOf(text) == type) found.push_back(text);
    return found;
}

// Chunk index of a "file-chunk-info" or "file-chunk-ack" text; -1 for others.
inline std::int64_t ChunkIndexOf(const std::string& text) {
    const QJsonObject payload = PayloadOf(text);
    return payload.contains(QStringLiteral("chunkIndex"))
               ? static_cast<std::int64_t>(payload.value(QStringLiteral("chunkIndex")).toDouble())
               : -1;
}

inline std::string Metadata(const QJsonValue& size, const std::string& name = "data.bin") {
    return MakeWireMessage(QStringLiteral("file-metadata"), QJsonObject{{"id", "file_1_abc"},
                                                                        {"name", QString::fromStdString(name)},
                                                                        {"size", size},
                                                                        {"type", "application/octet-stream"}});
}

inline std::string ChunkInfo(const QJsonValue& index, const std::string& checksum) {
    return MakeWireMessage(QStringLiteral("file-chunk-info"),
                           QJsonObject{{"fileId", "file_1_abc"},
                                       {"chunkIndex", index},
                                       {"totalChunks", 1},
                                       {"checksum", QString::fromStdString(checksum)}});
}

inline std::string Complete() {
    return MakeWireMessage(QStringLiteral("file-complete"), QJsonObject{{"fileId", "file_1_abc"}});
}

inline std::string Checksum(const std::vector<std::byte>& bytes, std::size_t offset, std::size_t length) {
    return Crc32Hex(bytes.data() + offset, length);
}

// Polls `done` until it holds or `limit` passes (conditions, not timing).
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = cdrc::testsupport::kWaitBound) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace cdrc::transfer::testing
