#pragma once

// The options of the benchmark programs: "--name value" pairs.

#include <cstring>
#include <string>

// The value given after `option`, else `fallback`.
inline std::string OptionValue(int argc, char** argv, const char* option, const std::string& fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], option) == 0) {
            return argv[i + 1];
        }
    }
    return fallback;
}
