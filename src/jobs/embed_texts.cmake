# Writes a C++ source holding the built-in job texts as byte arrays, so the program carries them
# inside itself and reads no job file at run time. The bytes are copied exactly (CR LF included).
#
# Run with: cmake -DOUTPUT=<file.cpp> -DJOB_DIRS=<dir|dir|...> -P embed_texts.cmake
# JOB_DIRS is in registry order, separated by "|"; each holds job.toml and SKILL.md.

string(REPLACE "|" ";" JOB_DIRS "${JOB_DIRS}")

function(byte_array variable file)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Sixteen bytes per line keep the generated file readable (CMake's regex has no {16}).
  string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
  set(${variable} "${bytes}" PARENT_SCOPE)
endfunction()

set(arrays "")
set(entries "")
set(index 0)
foreach(dir IN LISTS JOB_DIRS)
  byte_array(manifest "${dir}/job.toml")
  byte_array(skill "${dir}/SKILL.md")
  get_filename_component(job "${dir}" NAME)
  string(APPEND arrays "// ${job}\nunsigned char const manifest_${index}[] = {\n    ${manifest}\n};\n")
  string(APPEND arrays "unsigned char const skill_${index}[] = {\n    ${skill}\n};\n\n")
  string(APPEND entries "    { bytes(manifest_${index}), bytes(skill_${index}) },\n")
  math(EXPR index "${index} + 1")
endforeach()

file(CONFIGURE OUTPUT "${OUTPUT}.tmp" @ONLY CONTENT [=[
// Generated from src/jobs/builtin by embed_texts.cmake. Do not edit.

#include "jobs/builtin_texts.h"

#include <array>

namespace welkinor {
namespace {

@arrays@
template<std::size_t size>
std::string_view bytes(unsigned char const (&data)[size])
{
    return { reinterpret_cast<char const*>(data), size };
}

}

std::span<BuiltinJobText const> builtin_job_texts()
{
    static std::array<BuiltinJobText, @index@> const texts { {
@entries@    } };
    return texts;
}

}
]=])
# Only a changed text touches the source, so an unchanged build recompiles nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
