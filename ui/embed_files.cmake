# Writes a C++ source that defines welkinor::ui::all_files() with the bytes of the given files.
# Run as: cmake -DOUTPUT=<file.cpp> -DSOURCE_DIR=<dir> -DFILES=<a;b;c> -P embed_files.cmake
# Each byte becomes a char literal, so the table is a compile-time constant and any byte,
# NUL included, survives.

function(mime_type_of file out)
  get_filename_component(extension "${file}" LAST_EXT)
  if(extension STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(extension STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(extension STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  else()
    message(FATAL_ERROR "no MIME type known for ${file}")
  endif()
  set(${out} "${type}" PARENT_SCOPE)
endfunction()

# CMake's regular expressions have no {n}: spell out sixteen bytes.
string(REPEAT "'\\\\x[0-9a-f][0-9a-f]'," 16 sixteen_bytes)

# The page's modules, preloaded from its document right after the entry script: the web view asks
# for all of them at once instead of finding them import by import, a round trip per level.
set(entry_script "<script type=\"module\" src=\"app.js\"></script>\n")
set(preloads "")
foreach(file IN LISTS FILES)
  if(file MATCHES "\\.js$" AND NOT file STREQUAL "app.js")
    string(APPEND preloads "<link rel=\"modulepreload\" href=\"${file}\">\n")
  endif()
endforeach()

set(arrays "")
set(entries "")
set(index 0)
foreach(file IN LISTS FILES)
  if(file STREQUAL "index.html")
    file(READ "${SOURCE_DIR}/${file}" page)
    string(FIND "${page}" "${entry_script}" entry_at)
    if(entry_at EQUAL -1)
      message(FATAL_ERROR "index.html has no line ${entry_script} to preload the modules after")
    endif()
    string(REPLACE "${entry_script}" "${entry_script}${preloads}" page "${page}")
    string(HEX "${page}" hex)
  else()
    file(READ "${SOURCE_DIR}/${file}" hex HEX)
  endif()
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # 16 bytes per line keeps the generated file readable in a diff or an editor.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "${sixteen_bytes}" "\\0\n    " bytes "${bytes}")
  mime_type_of("${file}" mime)
  if(size EQUAL 0)
    string(APPEND arrays "constexpr std::string_view file_${index}_bytes{};\n\n")
  else()
    string(APPEND arrays "constexpr char file_${index}_data[${size}] = {\n    ${bytes}\n};\n")
    string(APPEND arrays "constexpr std::string_view file_${index}_bytes{file_${index}_data, ${size}};\n\n")
  endif()
  string(APPEND entries "    EmbeddedFile{\"${file}\", \"${mime}\", file_${index}_bytes},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from ui/ by embed_files.cmake; do not edit.
#include \"ui/embedded_ui.h\"

#include <array>

namespace welkinor::ui {
namespace {

${arrays}constexpr std::array<EmbeddedFile, ${index}> files{
${entries}};

}

std::span<EmbeddedFile const> all_files()
{
    return files;
}

}
")

# Rewriting an unchanged file would only make everything that depends on it rebuild.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${content}" @ONLY)
