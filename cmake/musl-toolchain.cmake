# Builds the screen against musl with Debian's musl-gcc. The screen's C++ is header-only, so
# g++'s own headers are enough and no C++ runtime is linked: no exceptions, no RTTI. GoogleTest,
# built for glibc, stays out; the end-to-end tests still run against this build.
set(CMAKE_CXX_COMPILER musl-gcc)
# g++'s C++ header folders, as g++ itself lists them: the folder of the target's bits/c++config.h
# is named by the multiarch triplet (i386-linux-gnu), which is not what gcc -dumpmachine prints
# on every system (i686-linux-gnu).
execute_process(COMMAND g++ -x c++ -E -v /dev/null OUTPUT_QUIET ERROR_VARIABLE gxx_search
                RESULT_VARIABLE gxx_result)
if(NOT gxx_result EQUAL 0)
  message(FATAL_ERROR "g++ is needed for its C++ headers: install the Debian package g++")
endif()
string(REGEX MATCH "#include <...> search starts here:\n(.*)\nEnd of search list" _ "${gxx_search}")
string(REGEX REPLACE "\n" ";" gxx_folders "${CMAKE_MATCH_1}")
set(cxx_headers)
foreach(folder IN LISTS gxx_folders)
  string(STRIP "${folder}" folder)
  if(folder MATCHES "/c\\+\\+/")
    string(APPEND cxx_headers " -isystem ${folder}")
  endif()
endforeach()
if(NOT cxx_headers)
  message(FATAL_ERROR "g++ named no C++ header folders:\n${gxx_search}")
endif()
set(CMAKE_CXX_FLAGS_INIT
    "-fno-exceptions -fno-rtti -include ${CMAKE_CURRENT_LIST_DIR}/musl-no-glibc.h${cxx_headers}")
set(CMAKE_DISABLE_FIND_PACKAGE_GTest ON)
