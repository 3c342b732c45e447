# Builds the screen against musl with Debian's musl-gcc. The screen's C++ is header-only, so
# g++'s own headers are enough and no C++ runtime is linked: no exceptions, no RTTI. GoogleTest,
# built for glibc, stays out; the end-to-end tests still run against this build.
set(CMAKE_CXX_COMPILER musl-gcc)
execute_process(COMMAND gcc -dumpversion OUTPUT_VARIABLE gcc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND gcc -dumpmachine OUTPUT_VARIABLE gcc_machine OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CMAKE_CXX_FLAGS_INIT
    "-fno-exceptions -fno-rtti -include ${CMAKE_CURRENT_LIST_DIR}/musl-no-glibc.h -isystem /usr/include/c++/${gcc_version} -isystem /usr/include/${gcc_machine}/c++/${gcc_version}")
set(CMAKE_DISABLE_FIND_PACKAGE_GTest ON)
