#pragma once

// Reading test-vector files: hex strings and whitespace-separated tables.
// Header-only and Qt-free, for the cryptography libraries' tests.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace cdrc::testsupport {

using ByteVector = std::vector<std::uint8_t>;

// "-" and "" stand for no bytes.
inline ByteVector FromHex(const std::string& hex) {
    if (hex == "-") return {};
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length: " + hex);
    ByteVector out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

inline std::string ToHex(const std::uint8_t* data, std::size_t len) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (std::size_t i = 0; i < len; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

inline std::string ToHex(const ByteVector& v) { return ToHex(v.data(), v.size()); }

// Rows of whitespace-separated fields; blank lines and lines starting with
// '#' are skipped. Throws when the file cannot be read, so that a missing
// fixture fails the test instead of passing it with no rows.
inline std::vector<std::vector<std::string>> ReadTable(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::vector<std::string> row;
        for (std::string f; fields >> f;) row.push_back(f);
        if (!row.empty()) rows.push_back(std::move(row));
    }
    return rows;
}

// NIST response files: blocks of "Name = value" lines separated by blank
// lines; "[...]" section headers are passed on as a pseudo-field "section".
// A bare "FAIL" line is recorded as FAIL = 1.
struct RspBlock {
    std::string section;
    std::vector<std::pair<std::string, std::string>> fields;

    bool has(const std::string& name) const {
        for (const auto& [k, v] : fields)
            if (k == name) return true;
        return false;
    }
    std::string get(const std::string& name) const {
        for (const auto& [k, v] : fields)
            if (k == name) return v;
        throw std::out_of_range("no field " + name);
    }
};

inline std::vector<RspBlock> ReadRsp(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<RspBlock> blocks;
    std::string section;
    RspBlock cur;
    auto flush = [&] {
        if (!cur.fields.empty()) {
            cur.section = section;
            blocks.push_back(std::move(cur));
        }
        cur = RspBlock{};
    };
    auto trim = [](std::string s) {
        s.erase(0, s.find_first_not_of(" \t\r"));
        s.erase(s.find_last_not_of(" \t\r") + 1);
        return s;
    };
    std::string line;
    bool lastWasHeader = false;
    while (std::getline(in, line)) {
        line = trim(line);
        if (!line.empty() && line[0] != '[') lastWasHeader = false;
        if (line.empty()) {
            flush();
        } else if (line[0] == '#') {
            continue;
        } else if (line[0] == '[') {
            flush();
            // Consecutive header lines ("[Keylen = 128]" "[IVlen = 96]") form one section.
            if (!lastWasHeader) section.clear();
            section += line;
            lastWasHeader = true;
            continue;
        } else if (line == "FAIL") {
            cur.fields.emplace_back("FAIL", "1");
        } else {
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            cur.fields.emplace_back(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
        }
    }
    flush();
    return blocks;
}

}  // namespace cdrc::testsupport
