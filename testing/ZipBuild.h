// Test helper: builds ZIP archives with libzip, names stored exactly as
// given (so hostile names can be made).
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TempDir.h"

namespace ziptest {

struct Item {
  std::string name;
  std::string data;
  bool folder = false;
  bool symlink = false;
};

// Builds an archive with libzip; names are stored exactly as given.
inline std::string make_zip(const TempDir& dir, const std::vector<Item>& items) {
  std::string path = dir.file("built.zip");
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  for (const Item& it : items) {
    zip_int64_t idx;
    if (it.folder) {
      idx = zip_dir_add(za, it.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* src = zip_source_buffer(za, it.data.data(), it.data.size(), 0);
      idx = zip_file_add(za, it.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    }
    EXPECT_GE(idx, 0) << it.name << ": " << zip_strerror(za);
    if (it.symlink)
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
  }
  EXPECT_EQ(zip_close(za), 0);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::filesystem::remove(path);
  return ss.str();
}

}  // namespace ziptest
