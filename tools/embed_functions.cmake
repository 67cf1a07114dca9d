# Turns an assembled object into a C++ source holding the bytes of its .text
# section and the offset of every label in it.
# In: OBJECT, OBJCOPY, NM, OBJDUMP, OUT_SOURCE, OUT_HEADER, BINARY.
execute_process(COMMAND ${OBJDUMP} -r ${OBJECT} OUTPUT_VARIABLE relocations RESULT_VARIABLE r1)
if(NOT r1 EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${OBJECT}")
endif()
if(relocations MATCHES "R_X86_64")
  message(FATAL_ERROR "graph functions must not need relocations:\n${relocations}")
endif()
execute_process(COMMAND ${OBJCOPY} -O binary --only-section=.text ${OBJECT} ${BINARY} RESULT_VARIABLE r2)
if(NOT r2 EQUAL 0)
  message(FATAL_ERROR "objcopy failed on ${OBJECT}")
endif()
execute_process(COMMAND ${NM} --defined-only ${OBJECT} OUTPUT_VARIABLE symbols RESULT_VARIABLE r3)
if(NOT r3 EQUAL 0)
  message(FATAL_ERROR "nm failed on ${OBJECT}")
endif()

file(READ ${BINARY} hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")

set(labels "")
set(constants "")
set(count 0)
string(REPLACE "\n" ";" lines "${symbols}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([0-9a-fA-F]+) [tT] ([A-Za-z_][A-Za-z0-9_]*)$")
    set(address "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    string(APPEND labels "    {\"${name}\", 0x${address}u},\n")
    string(APPEND constants "constexpr uint32_t ${name} = 0x${address}u;\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(size EQUAL 0)
  set(bytes "0x00,")
endif()

file(WRITE ${OUT_HEADER} "// Generated from tools/functions/*.S; do not edit.
#pragma once
#include <cstddef>
#include <cstdint>
namespace quorvelin::blobwriter {
struct GraphFunctionLabel {
    const char* name;
    uint32_t offset;
};
extern const uint8_t kGraphFunctionCode[];
extern const size_t kGraphFunctionCodeSize;
extern const GraphFunctionLabel kGraphFunctionLabels[];
extern const size_t kGraphFunctionLabelCount;
namespace fn {
${constants}}  // namespace fn
}  // namespace quorvelin::blobwriter
")
if(count EQUAL 0)
  set(labels "    {\"\", 0u},\n")
endif()
file(WRITE ${OUT_SOURCE} "// Generated from tools/functions/*.S; do not edit.
#include \"graph_functions.h\"
namespace quorvelin::blobwriter {
alignas(16) const uint8_t kGraphFunctionCode[] = {
    ${bytes}
};
const size_t kGraphFunctionCodeSize = ${size};
const GraphFunctionLabel kGraphFunctionLabels[] = {
${labels}};
const size_t kGraphFunctionLabelCount = ${count};
}  // namespace quorvelin::blobwriter
")
