# fieldrtu_build_time(<out> <source dir>): the build time the program carries, as
# YYYY-MM-DDThh:mm:ss in UTC. It is the time of the sources, so a rebuild of the
# same sources gives the same program: SOURCE_DATE_EPOCH when it is set, else the
# commit time of HEAD when <source dir> is the top of a git work tree, else (a
# tarball without git) the time of configuring.
function(fieldrtu_build_time out src)
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  if(NOT epoch MATCHES "^[0-9]+$")
    set(epoch "")
    find_program(FIELDRTU_GIT git)
    if(FIELDRTU_GIT)
      # Only the project's own repository counts, not one the sources were unpacked into.
      execute_process(COMMAND ${FIELDRTU_GIT} -C ${src} rev-parse --show-toplevel
                      OUTPUT_VARIABLE top RESULT_VARIABLE rc
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(rc EQUAL 0)
        get_filename_component(top "${top}" REALPATH)
        get_filename_component(here "${src}" REALPATH)
      endif()
      if(rc EQUAL 0 AND top STREQUAL here)
        execute_process(COMMAND ${FIELDRTU_GIT} -C ${src} log -1 --format=%ct HEAD
                        OUTPUT_VARIABLE ct RESULT_VARIABLE rc
                        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(rc EQUAL 0 AND ct MATCHES "^[0-9]+$")
          set(epoch ${ct})
        endif()
      endif()
    endif()
  endif()
  # string(TIMESTAMP) formats SOURCE_DATE_EPOCH instead of the current time when it is set.
  set(saved "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  if(epoch STREQUAL "")
    unset(ENV{SOURCE_DATE_EPOCH})
  endif()
  string(TIMESTAMP t "%Y-%m-%dT%H:%M:%S" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${saved}")
  if(saved STREQUAL "")
    unset(ENV{SOURCE_DATE_EPOCH})
  endif()
  set(${out} "${t}" PARENT_SCOPE)
endfunction()
