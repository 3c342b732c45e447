# Read by cpack before it packages: the time of the last commit becomes SOURCE_DATE_EPOCH, which
# cpack gives every file and archive member, unless it is set already.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_program(SCREEN_GIT git)
  if(SCREEN_GIT)
    execute_process(COMMAND "${SCREEN_GIT}" log -1 --format=%ct
                    WORKING_DIRECTORY "${CPACK_SCREEN_SOURCE_DIR}"
                    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_result ERROR_QUIET)
  endif()
  if(SCREEN_GIT AND git_result EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${commit_time}")
  else()
    message(WARNING "No SOURCE_DATE_EPOCH and no git history: the package holds today's times")
  endif()
endif()
