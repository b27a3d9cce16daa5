#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace installer::testing {

// The whole file; empty when it cannot be read.
inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Creates or truncates the file and writes exactly these bytes.
inline void write_all(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace installer::testing
