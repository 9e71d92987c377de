# Turns every asset file "qir_*" of a folder into a C++ byte array and one
# table of TqirResource entries, named by the file's name up to its first "."
# in upper case. Run as: cmake -DOUT=file.cpp -DSYMBOL=fn -DFILES=a;b -P this
cmake_minimum_required(VERSION 3.25)

set(arrays "")
set(entries "")
set(index 0)
list(SORT FILES)
foreach(file IN LISTS FILES)
  get_filename_component(fname "${file}" NAME)
  string(FIND "${fname}" "." dot)
  if(dot GREATER -1)
    string(SUBSTRING "${fname}" 0 ${dot} stem)
  else()
    set(stem "${fname}")
  endif()
  string(TOUPPER "${stem}" rname)
  file(SIZE "${file}" size)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # keep the generated lines short
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char kData${index}[] = {${bytes}0x00};\n")
  string(APPEND entries "    {\"${rname}\", kData${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from the asset files at build time; do not edit.\n")
string(APPEND content "#include \"websockets/core/base/qirWebSocket_Resources.h\"\n\nnamespace qir {\nnamespace {\n")
string(APPEND content "${arrays}")
string(APPEND content "const TqirResource kTable[] = {\n${entries}    {nullptr, nullptr, 0}};\n}  // namespace\n\n")
string(APPEND content "std::span<const TqirResource> ${SYMBOL}() { return {kTable, ${index}}; }\n\n}  // namespace qir\n")

# Rewrite only on change, so dependants do not rebuild needlessly.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
