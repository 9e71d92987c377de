// A private temporary folder for a test, removed with everything in it.
//
//   TempDir dir("docroot");                      // tag: part of the name
//   dir.Write("root/index.html", "<p>hi</p>");   // creates the folders on the way
//   std::string f = dir.file("a.txt");           // dir.path + "/a.txt"
//   std::filesystem::path p = dir.path() / "x";  // path reads as text and as a path
#pragma once

#include <errno.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

// The folder's name: a string, and called, the same as a filesystem path.
struct TempDirPath : std::string {
  std::filesystem::path operator()() const { return std::filesystem::path(static_cast<const std::string&>(*this)); }
};

struct TempDir {
  TempDirPath path;

  explicit TempDir(const std::string& tag = "test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("qir_" + tag + ".XXXXXX")).string();
    if (!mkdtemp(tmpl.data()))
      throw std::filesystem::filesystem_error("mkdtemp", tmpl, std::error_code(errno, std::generic_category()));
    path.assign(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path(), ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return path + "/" + name; }
  // Writes a file below the folder (its folders made on the way).
  std::filesystem::path Write(const std::string& rel, const std::string& content) const {
    const auto p = path() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};
