# fieldrtu_fake_program(<target> <mode> <missing library target>): a stand-in for
# the station's program inside upgrade packages. It prints a version line as the
# station's check wants, then: ok runs, exit1 exits with status 1, segv crashes,
# nolib needs a library that no search path reaches; spawn leaves a child at -v.
function(fieldrtu_fake_program target mode missing_lib)
  add_executable(${target} ${PROJECT_SOURCE_DIR}/tests/reporter/fake_program/fake_program.c)
  set(m 0)
  if(mode STREQUAL exit1)
    set(m 1)
  elseif(mode STREQUAL segv)
    set(m 2)
  elseif(mode STREQUAL spawn)
    set(m 3)
  endif()
  target_compile_definitions(${target} PRIVATE FAKE_MODE=${m} FAKE_VERSION="9.9.9.${m}")
  if(mode STREQUAL nolib)
    target_compile_definitions(${target} PRIVATE FAKE_NEEDS_LIB)
    target_link_libraries(${target} PRIVATE ${missing_lib})
    set_target_properties(${target} PROPERTIES SKIP_BUILD_RPATH ON)
  endif()
endfunction()
