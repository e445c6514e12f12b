# Writes the headers that name this build: generated/version_number.h (the version alone, so a new
# commit rebuilds nothing that only needs the version) and generated/build_details.h (the commit and
# the tool chain, read by one source file). configure_file leaves a header untouched when its text
# is the same, so a configure run without changes rebuilds nothing.
# The version is the one project(portfwd VERSION …) names in the root CMakeLists.txt, also for the
# fuzz project, which is built from the same sources.
function(portfwd_build_info root out_dir)
  file(STRINGS ${root}/CMakeLists.txt project_line REGEX "^project\\(portfwd VERSION ")
  string(REGEX REPLACE "^project\\(portfwd VERSION ([0-9.]+).*" "\\1" PORTFWD_VERSION "${project_line}")
  set(PORTFWD_GIT_COMMIT unknown)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
                    WORKING_DIRECTORY ${root}
                    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0 AND commit)
      set(PORTFWD_GIT_COMMIT ${commit})
    endif()
  endif()
  set(PORTFWD_COMPILER "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
  set(PORTFWD_TARGET "${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR}")
  configure_file(${root}/cmake/version_number.h.in ${out_dir}/version_number.h @ONLY)
  configure_file(${root}/cmake/build_details.h.in ${out_dir}/build_details.h @ONLY)
endfunction()
