// Small blocking file helpers shared by the session store's readers.
// Internal to the core.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace vesk::core::detail {

// The whole file (or what follows `offset`), as bytes.
std::expected<std::string, std::error_code> read_file_from(const std::filesystem::path& path,
                                                           std::uint64_t offset = 0);

// The error for text that is not UTF-8, as the readers report it.

}  // namespace vesk::core::detail
