// Test support: a whole file's bytes. Uses neither the library nor gtest,
// so that the fuzz targets and the Windows test programs build it too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zeltest {

// The file's bytes; empty when it cannot be opened.
std::vector<std::uint8_t> ReadFile(const std::string& path);

}  // namespace zeltest
