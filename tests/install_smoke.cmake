# Installs the build into a temporary prefix and runs the installed program.
#   cmake -DBUILD_DIR=build -DWORK_DIR=dir -DWITH_BENCH=ON|OFF -P install_smoke.cmake
set(prefix "${WORK_DIR}/install_smoke")
file(REMOVE_RECURSE "${prefix}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
  RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${log}")
endif()

file(GLOB_RECURSE installed RELATIVE "${prefix}" "${prefix}/*")
set(expected bin/tessaloom)
if(WITH_BENCH)
  list(APPEND expected bin/tessaloom-bench)
endif()
list(SORT installed)
list(SORT expected)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed ${installed}, expected ${expected}")
endif()

file(WRITE "${WORK_DIR}/install_smoke_input.txt" "x\n")
execute_process(COMMAND "${prefix}/bin/tessaloom" INPUT_FILE "${WORK_DIR}/install_smoke_input.txt"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES "^Tessaloom v\\.2\\.00 \\(CPU\\+GPU\\+FPGA\\) by Quendrel\n\nDevice : [^\n]+\n\nDo you want to run stress test first \\[Y/N\\]\\?\n$")
  message(FATAL_ERROR "the installed program gave status ${status} and:\n${out}${err}")
endif()
file(REMOVE_RECURSE "${prefix}")
