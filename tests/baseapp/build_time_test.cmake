# cmake -DSRC=<project> -P build_time_test.cmake: the three sources of the build time.
include(${SRC}/cmake/BuildTime.cmake)
set(shape "^[0-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]$")

# SOURCE_DATE_EPOCH wins, and is printed in UTC.
set(ENV{SOURCE_DATE_EPOCH} 1768575571)
fieldrtu_build_time(t ${SRC})
if(NOT t STREQUAL "2026-01-16T14:59:31")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH gave ${t}")
endif()
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "1768575571")
  message(FATAL_ERROR "the caller's SOURCE_DATE_EPOCH was not kept")
endif()
unset(ENV{SOURCE_DATE_EPOCH})

# A git work tree: the commit time of HEAD.
set(repo ${CMAKE_CURRENT_BINARY_DIR}/build_time_repo)
file(REMOVE_RECURSE ${repo})
file(MAKE_DIRECTORY ${repo})
file(WRITE ${repo}/a.txt "a\n")
set(git_env ${CMAKE_COMMAND} -E env GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t
    GIT_COMMITTER_EMAIL=t@t GIT_COMMITTER_DATE=@1700000000 GIT_AUTHOR_DATE=@1700000000)
execute_process(COMMAND git init -q ${repo} RESULT_VARIABLE rc1)
execute_process(COMMAND git -C ${repo} add a.txt RESULT_VARIABLE rc2)
execute_process(COMMAND ${git_env} git -C ${repo} commit -q -m one RESULT_VARIABLE rc3)
if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0 OR NOT rc3 EQUAL 0)
  message(FATAL_ERROR "could not make a test repository")
endif()
fieldrtu_build_time(t ${repo})
if(NOT t STREQUAL "2023-11-14T22:13:20")
  message(FATAL_ERROR "git work tree gave ${t}")
endif()

# Sources without git inside another repository: the time of configuring.
file(MAKE_DIRECTORY ${repo}/unpacked)
string(TIMESTAMP before "%Y-%m-%dT%H:%M:%S" UTC)
fieldrtu_build_time(t ${repo}/unpacked)
string(TIMESTAMP after "%Y-%m-%dT%H:%M:%S" UTC)
if(NOT t MATCHES "${shape}" OR t STRLESS before OR t STRGREATER after)
  message(FATAL_ERROR "sources without git gave ${t}, not between ${before} and ${after}")
endif()
file(REMOVE_RECURSE ${repo})
message(STATUS "build time test passed")
