# Installs the build tree into a scratch prefix and runs the installed canfd from a
# folder of its own: it must find the installed plug-in and host library by itself.
#   cmake -DBUILD_DIR=... -DPREFIX=... -P install_check.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(installed bin/canfd include/analyzer_sdk/Analyzer.h)
  if(NOT EXISTS ${PREFIX}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
file(GLOB_RECURSE plugins ${PREFIX}/*/canfd/libcanfd_analyzer.so)
file(GLOB_RECURSE libraries ${PREFIX}/*/libanalyzer_sdk.so)
if(NOT plugins OR NOT libraries)
  message(FATAL_ERROR "plug-in or host library not installed under ${PREFIX}")
endif()

set(elsewhere ${PREFIX}/elsewhere)
file(MAKE_DIRECTORY ${elsewhere})
execute_process(COMMAND ${PREFIX}/bin/canfd --version WORKING_DIRECTORY ${elsewhere}
                RESULT_VARIABLE status OUTPUT_VARIABLE version)
if(NOT status EQUAL 0 OR NOT version MATCHES "plug-in: ${PREFIX}/")
  message(FATAL_ERROR "the installed canfd does not use the installed plug-in: ${version}")
endif()
execute_process(COMMAND ${PREFIX}/bin/canfd demo WORKING_DIRECTORY ${elsewhere}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT output MATCHES "frames: 5, packets: 4, error frames: 1, records: 43")
  message(FATAL_ERROR "installed canfd demo failed (${status}): ${errors}${output}")
endif()
file(REMOVE_RECURSE ${PREFIX})
