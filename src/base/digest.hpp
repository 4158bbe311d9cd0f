// Digests of text, apart from util.hpp so that what needs none of them (the
// statement readers' fuzz targets) links without the crypto library.
#pragma once

#include <string>
#include <string_view>

namespace util {

// The lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace util
