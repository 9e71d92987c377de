// ZIP extraction over libzip, for archives received from peers.
//
//   plat::ZipExtractResult r = plat::zip_extract(bytes, "/srv/app.staging");
//
// Every entry is written below the target folder and nowhere else:
// "\" in stored names is read as "/"; empty and "." segments are dropped;
// entries with an absolute path, a drive letter, a ".." segment or a
// symbolic-link mode are skipped (counted in `refused`). Folders are created
// as needed, existing files are overwritten, no link is ever created or
// followed below the target. Data is streamed to disk in small blocks, so
// memory use does not depend on the entries' stated sizes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace plat {

class ZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ZipExtractOptions {
  // Upper bound of the bytes written for the whole archive; exceeding it
  // throws ZipError (a guard against archives that inflate without end).
  uint64_t max_total_bytes = uint64_t{4} << 30;
};

struct ZipExtractResult {
  size_t files = 0;    // regular files written
  size_t folders = 0;  // folder entries created
  size_t refused = 0;  // entries skipped because of their name or type
};

// The relative path an entry name stands for below a target, with "/"
// separators, or "" when the entry must not be extracted. A trailing "/" of
// a folder entry is kept.
std::string zip_safe_entry_path(std::string_view stored_name);

// Extracts the archive held in `archive` (in memory) into `target`, which
// is created with its parents. Throws ZipError for a damaged archive, a
// failed write or the size bound; what was written before stays.
ZipExtractResult zip_extract(std::string_view archive, const std::string& target,
                             const ZipExtractOptions& options = {});
// The same for an archive file.
ZipExtractResult zip_extract_file(const std::string& archive_path, const std::string& target,
                                  const ZipExtractOptions& options = {});

}  // namespace plat
