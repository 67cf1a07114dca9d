# libsquish as an independent reference for the block decoders. Debian's
# libsquish-dev ships no CMake package file: header and library are found
# directly.
find_path(QUORVELIN_SQUISH_INCLUDE squish.h)
find_library(QUORVELIN_SQUISH_LIBRARY squish)
if(NOT QUORVELIN_SQUISH_INCLUDE OR NOT QUORVELIN_SQUISH_LIBRARY)
  message(FATAL_ERROR "libsquish is required by the tests (libsquish-dev)")
endif()
target_include_directories(quorvelin_tests SYSTEM PRIVATE ${QUORVELIN_SQUISH_INCLUDE})
target_link_libraries(quorvelin_tests PRIVATE ${QUORVELIN_SQUISH_LIBRARY})
