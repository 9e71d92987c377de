// Where the programs live and where they keep shared state.
#pragma once

#include <string>
#include <string_view>

namespace plat {

// Folder of the running executable (/proc/self/exe), with a trailing "/".
std::string program_folder();
// First 10 lower-case hex digits of SHA-256 over the folder text; a watchdog
// and a gateway in one folder compute the same suffix.
std::string instance_suffix(std::string_view folder);
// $TMPDIR when set and not empty, else /tmp; no trailing "/".
std::string temp_folder();
// path + "/" + name, without doubling the "/".
std::string join_path(std::string_view folder, std::string_view name);
// Creates the folder and its missing parents. Throws std::runtime_error
// "Unable to create directory" (with the path and reason) on failure or for an
// empty path.
void force_directories(const std::string& path);
bool file_exists(const std::string& path);
bool directory_exists(const std::string& path);
// True when a tracer (debugger) is attached to this process.
bool debugger_attached();

}  // namespace plat
