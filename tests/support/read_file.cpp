/*
 * Reads a whole file in 64 KiB chunks, appending what each read returns until one gives nothing; a
 * read error ends the loop the same way.
 */
#include "support/read_file.h"

#include <cstdio>

namespace zeltest {

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return bytes;
    std::uint8_t chunk[65536];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    std::fclose(file);
    return bytes;
}

}  // namespace zeltest
