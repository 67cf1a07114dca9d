# Steps of the install test, one per ctest test (-DSTEP=...):
#   prefix      installs the build into a fresh scratch prefix, checks the SONAME
#   cmake       builds the consumer with find_package(quorvelin CONFIG) and runs it
#   pkg-config  builds it with `pkg-config --cflags --libs quorvelin` and runs it
# Other definitions: BUILD_DIR, SOURCE_DIR (this folder), SCRATCH, BLOB,
# OUTPUT_ID, C_COMPILER, C_FLAGS (a list), READELF.
cmake_minimum_required(VERSION 3.20)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${SCRATCH}/prefix)

if(STEP STREQUAL "prefix")
  file(REMOVE_RECURSE ${SCRATCH})
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
endif()

file(GLOB_RECURSE pc_files ${prefix}/*/quorvelin.pc)
list(LENGTH pc_files pc_count)
if(NOT pc_count EQUAL 1)
  message(FATAL_ERROR "expected one quorvelin.pc under ${prefix}, found: ${pc_files}")
endif()
get_filename_component(pc_dir ${pc_files} DIRECTORY)
get_filename_component(lib_dir ${pc_dir} DIRECTORY)

if(STEP STREQUAL "prefix")
  foreach(f include/quorvelin.h)
    if(NOT EXISTS ${prefix}/${f})
      message(FATAL_ERROR "${prefix}/${f} was not installed")
    endif()
  endforeach()
  run(${READELF} -d ${lib_dir}/libquorvelin.so)
  if(NOT run_output MATCHES "Library soname: \\[libquorvelin\\.so\\.0\\]")
    message(FATAL_ERROR "libquorvelin.so lacks the SONAME libquorvelin.so.0:\n${run_output}")
  endif()
  message(STATUS "installed into ${prefix} with SONAME libquorvelin.so.0")
elseif(STEP STREQUAL "cmake")
  string(REPLACE ";" " " flags "${C_FLAGS}")
  file(REMOVE_RECURSE ${SCRATCH}/cmake)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${SCRATCH}/cmake -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${flags}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
  run(${CMAKE_COMMAND} --build ${SCRATCH}/cmake)
  run(${SCRATCH}/cmake/consumer ${BLOB} ${OUTPUT_ID})
  message(STATUS "${run_output}")
elseif(STEP STREQUAL "pkg-config")
  # Only the scratch prefix's file is searched.
  set(pkg ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${pc_dir} PKG_CONFIG_PATH= pkg-config)
  run(${pkg} --cflags --libs quorvelin)
  string(STRIP "${run_output}" compile_flags)
  separate_arguments(compile_flags UNIX_COMMAND "${compile_flags}")
  run(${pkg} --variable=libdir quorvelin)
  string(STRIP "${run_output}" pc_libdir)
  run(${C_COMPILER} ${C_FLAGS} -std=c11 -Wall -Wextra -Werror -pedantic ${SOURCE_DIR}/consumer.c
      ${compile_flags} -Wl,-rpath,${pc_libdir} -o ${SCRATCH}/consumer-pkg-config)
  run(${SCRATCH}/consumer-pkg-config ${BLOB} ${OUTPUT_ID})
  message(STATUS "${run_output}")
else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
