# OpenCV's core and image processing modules, an independent reference for the
# resampling kernels in tests and benchmarks. Debian's light -dev packages ship
# no CMake package file, so headers and libraries are found directly then.
function(quorvelin_link_opencv target)
  find_package(OpenCV QUIET CONFIG COMPONENTS core imgproc)
  if(OpenCV_FOUND)
    target_include_directories(${target} SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
    target_link_libraries(${target} PRIVATE ${OpenCV_LIBS})
    return()
  endif()
  find_path(QUORVELIN_OPENCV_INCLUDE opencv2/imgproc.hpp PATH_SUFFIXES opencv4)
  find_library(QUORVELIN_OPENCV_CORE opencv_core)
  find_library(QUORVELIN_OPENCV_IMGPROC opencv_imgproc)
  if(NOT QUORVELIN_OPENCV_INCLUDE OR NOT QUORVELIN_OPENCV_CORE OR NOT QUORVELIN_OPENCV_IMGPROC)
    message(FATAL_ERROR "OpenCV core and imgproc are required by ${target} (libopencv-imgproc-dev)")
  endif()
  target_include_directories(${target} SYSTEM PRIVATE ${QUORVELIN_OPENCV_INCLUDE})
  target_link_libraries(${target} PRIVATE ${QUORVELIN_OPENCV_IMGPROC} ${QUORVELIN_OPENCV_CORE})
endfunction()
