# libjpeg-turbo (Debian's libjpeg62-turbo-dev) encodes the test streams and
# decodes them independently for comparison.
find_path(QUORVELIN_JPEG_INCLUDE jpeglib.h)
find_library(QUORVELIN_JPEG_LIBRARY jpeg)
if(NOT QUORVELIN_JPEG_INCLUDE OR NOT QUORVELIN_JPEG_LIBRARY)
  message(FATAL_ERROR "libjpeg is required by the tests (libjpeg62-turbo-dev)")
endif()
target_include_directories(quorvelin_tests SYSTEM PRIVATE ${QUORVELIN_JPEG_INCLUDE})
target_link_libraries(quorvelin_tests PRIVATE ${QUORVELIN_JPEG_LIBRARY})
