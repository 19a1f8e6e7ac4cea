// Table names as the installation writes them (Windows style: "c:\kmdata\card"). On Windows
// they keep their meaning ("c:kmdata" is kmdata under drive C's current directory). On Linux
// they are mapped to files: the drive letter is dropped, backslashes become slashes, a relative
// name is resolved against the working directory, and every part of the path is found without
// regard to letter case (a folder may hold CARD.DBF or card.dbf).
#pragma once

#include <filesystem>
#include <string_view>

namespace platform {

// The path a table name maps to, before any lookup: the drive letter dropped, slashes, the
// extension added, resolved against the working directory.
std::filesystem::path mapTableName(std::string_view name, std::string_view extension);

// The file for a table name; `extension` (without the dot) is added when the name has none.
// When no file matches, the mapped path is returned as it stands, so opening it fails.
std::filesystem::path resolveTableFile(std::string_view name, std::string_view extension);

// The file beside `file` with the same base name and the given extension, found without
// regard to letter case; the lower-case name when there is none.
// The companion's name derived from the file's own, without looking at the disk: the same stem
// and the extension in the letter case of the file's (card.dbf -> card.cdx, CARD.DBF ->
// CARD.CDX). Where it is missing, companionFile() looks further.
std::filesystem::path companionName(const std::filesystem::path& file, std::string_view extension);
std::filesystem::path companionFile(const std::filesystem::path& file, std::string_view extension);

}  // namespace platform
