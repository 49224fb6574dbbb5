# fieldrtu_check_subdirectories([<parent>]): fails the configuration when a
# directory directly below <parent> (default: the current one) has a
# CMakeLists.txt but was not named in one of this directory's add_subdirectory()
# calls, so that a new package, test, tool or fuzz target is never left out of
# the build unnoticed (say, by a merge). Call it after the list.
function(fieldrtu_check_subdirectories)
  set(parent ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARGC GREATER 0)
    set(parent ${CMAKE_CURRENT_SOURCE_DIR}/${ARGV0})
  endif()
  get_property(added DIRECTORY PROPERTY SUBDIRECTORIES)
  file(GLOB lists ${parent}/*/CMakeLists.txt)
  foreach(list IN LISTS lists)
    get_filename_component(dir ${list} DIRECTORY)
    if(NOT dir IN_LIST added)
      file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${dir})
      message(FATAL_ERROR "${name} has a CMakeLists.txt but is missing from the "
                          "add_subdirectory list in ${CMAKE_CURRENT_LIST_FILE}")
    endif()
  endforeach()
endfunction()
