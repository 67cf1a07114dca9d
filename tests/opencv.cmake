# OpenCV's core and image processing modules as an independent reference for
# the resampling kernels. Debian's light -dev packages ship no CMake package
# file, so headers and libraries are found directly when the package is absent.
find_package(OpenCV QUIET CONFIG COMPONENTS core imgproc)
if(OpenCV_FOUND)
  target_include_directories(quorvelin_tests SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
  target_link_libraries(quorvelin_tests PRIVATE ${OpenCV_LIBS})
else()
  find_path(QUORVELIN_OPENCV_INCLUDE opencv2/imgproc.hpp PATH_SUFFIXES opencv4)
  find_library(QUORVELIN_OPENCV_CORE opencv_core)
  find_library(QUORVELIN_OPENCV_IMGPROC opencv_imgproc)
  if(NOT QUORVELIN_OPENCV_INCLUDE OR NOT QUORVELIN_OPENCV_CORE OR NOT QUORVELIN_OPENCV_IMGPROC)
    message(FATAL_ERROR "OpenCV core and imgproc are required by the tests (libopencv-imgproc-dev)")
  endif()
  target_include_directories(quorvelin_tests SYSTEM PRIVATE ${QUORVELIN_OPENCV_INCLUDE})
  target_link_libraries(quorvelin_tests PRIVATE ${QUORVELIN_OPENCV_IMGPROC} ${QUORVELIN_OPENCV_CORE})
endif()
