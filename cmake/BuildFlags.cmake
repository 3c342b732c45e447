# The flags every build of the screen gets, each checked against the compiler and the linker:
# 64-bit time and file offsets on 32-bit C libraries that offer them, the hardening Debian gives
# its packages, and build paths kept out of the binary so that two folders give the same bytes.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)

# A time_t or an off_t of 32 bits ends in 2038, or fails stat() with EOVERFLOW on a large inode.
# glibc 2.34 and later give 64 bits to 32-bit systems when asked; musl always does.
set(wide_types "#include <sys/types.h>
#include <ctime>
static_assert(sizeof(std::time_t) >= 8 && sizeof(off_t) >= 8, \"32-bit time or offsets\");
int main() { return 0; }")
check_cxx_source_compiles("${wide_types}" SCREEN_NATIVE_WIDE_TYPES)
if(NOT SCREEN_NATIVE_WIDE_TYPES)
  set(CMAKE_REQUIRED_DEFINITIONS -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64)
  check_cxx_source_compiles("${wide_types}" SCREEN_WIDE_TYPES_ON_REQUEST)
  unset(CMAKE_REQUIRED_DEFINITIONS)
  if(SCREEN_WIDE_TYPES_ON_REQUEST)
    add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
  else()
    message(WARNING "This C library has no 64-bit time_t: the time line stops in January 2038")
  endif()
endif()

# Hardening as Debian's packages have it. The sanitizers and libFuzzer bring checks of their own,
# and _FORTIFY_SOURCE clashes with AddressSanitizer, so those builds go without.
# Each flag is tried on a position-independent program with a frame that needs guarding, linked:
# a C library may lack what the guard calls (32-bit musl has no __stack_chk_fail_local).
if(NOT SCREEN_SANITIZE AND NOT SCREEN_FUZZ)
  set(CMAKE_REQUIRED_LINK_OPTIONS ${CMAKE_CXX_LINK_OPTIONS_PIE})
  foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "SCREEN_HAS${flag}" variable)
    set(CMAKE_REQUIRED_FLAGS "${flag} ${CMAKE_CXX_COMPILE_OPTIONS_PIE}")
    check_cxx_source_compiles("#include <cstdio>
      int main(int count, char**) {
        char text[4096];
        std::snprintf(text, sizeof text, \"%d\", count);
        return text[0];
      }" ${variable})
    if(${variable})
      add_compile_options(${flag})
    endif()
  endforeach()
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  # Checked string and buffer functions wherever the compiler can see the sizes; they need
  # optimisation. A compiler that sets a level of its own (Ubuntu's does) keeps it.
  check_cxx_source_compiles("#include <cstdio>
    #ifdef _FORTIFY_SOURCE
    #error the compiler sets _FORTIFY_SOURCE
    #endif
    int main() { return 0; }" SCREEN_FORTIFY_UNSET)
  if(SCREEN_FORTIFY_UNSET)
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  endif()
endif()

# A position-independent executable, loaded at a random address: screen_pie() asks for it on a
# target. The object library's code is compiled for an executable too (-fPIE), not for a shared
# library (-fPIC), since it goes into executables alone.
check_pie_supported(OUTPUT_VARIABLE pie_output LANGUAGES CXX)
function(screen_pie target)
  if(CMAKE_CXX_LINK_PIE_SUPPORTED)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "OBJECT_LIBRARY")
      target_compile_options(${target} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
    else()
      set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    endif()
  endif()
endfunction()

# Relocations read-only after loading, and every symbol bound at start.
check_linker_flag(CXX "-Wl,-z,relro,-z,now" SCREEN_LINKER_BIND_NOW)
if(SCREEN_LINKER_BIND_NOW)
  add_link_options(-Wl,-z,relro,-z,now)
endif()

# The source and build folders, which reach the debug information and through it the build id,
# are written as "." whatever their names. The build folder is named last: it may lie inside
# the source folder, and the more specific mapping has to win.
check_cxx_compiler_flag("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." SCREEN_HAS_FILE_PREFIX_MAP)
if(SCREEN_HAS_FILE_PREFIX_MAP)
  add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
                      "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
endif()
