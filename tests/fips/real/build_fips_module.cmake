# Builds the OpenSSL FIPS provider module from a release tarball:
#   cmake -DTARBALL=<openssl-X.tar.gz> -DSHA256=<hex> -DWORK_DIR=<dir>
#         -DOUTPUT=<fips.so> -P build_fips_module.cmake
# The tarball's digest is checked before anything of it is unpacked. The
# source is unpacked afresh under WORK_DIR, so that a build broken off half
# way never leaves a half-configured tree to the next one; OUTPUT is written
# last, by renaming a complete copy, and OUTPUT.sha256 after it names the
# tarball it came from: a later call with the same tarball does nothing.
# At most two jobs: the machines that run the tests are small.
cmake_minimum_required(VERSION 3.25)

foreach(variable IN ITEMS TARBALL SHA256 WORK_DIR OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "build_fips_module: ${variable} is not set")
  endif()
endforeach()

file(SHA256 "${TARBALL}" actual)
if(NOT actual STREQUAL SHA256)
  message(FATAL_ERROR "build_fips_module: ${TARBALL} has SHA-256 ${actual}, expected ${SHA256}: "
                      "refusing to build from it")
endif()

# A module built from these very bytes is kept: the build is minutes long.
set(stamp "${OUTPUT}.sha256")
if(EXISTS "${OUTPUT}" AND EXISTS "${stamp}")
  file(READ "${stamp}" built_from)
  if(built_from STREQUAL actual)
    file(TOUCH_NOCREATE "${OUTPUT}")
    return()
  endif()
endif()
file(REMOVE "${OUTPUT}" "${stamp}")

foreach(program IN ITEMS perl make)
  find_program(found_${program} ${program})
  if(NOT found_${program})
    message(FATAL_ERROR "build_fips_module: '${program}' is needed to build the OpenSSL FIPS "
                        "module (scripts/install-deps.sh installs it)")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(ARCHIVE_EXTRACT INPUT "${TARBALL}" DESTINATION "${WORK_DIR}")
file(GLOB source_dir LIST_DIRECTORIES true "${WORK_DIR}/openssl-*")
list(LENGTH source_dir count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "build_fips_module: ${TARBALL} does not hold one openssl-* directory")
endif()

# Runs one build step in the source tree, its output in a log of its own.
function(run_step name)
  set(log "${WORK_DIR}/${name}.log")
  execute_process(COMMAND ${ARGN}
                  WORKING_DIRECTORY "${source_dir}"
                  OUTPUT_FILE "${log}"
                  ERROR_FILE "${log}"
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "build_fips_module: ${name} failed (${result}); see ${log}")
  endif()
endfunction()

# An outer make's job server and flags are not this make's business.
set(make ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS --unset=MAKELEVEL
         ${found_make} -j2)
run_step(configure ${found_perl} Configure enable-fips no-tests)
run_step(generate ${make} build_generated)
run_step(module ${make} providers/fips.so)

file(COPY_FILE "${source_dir}/providers/fips.so" "${OUTPUT}.tmp")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
file(WRITE "${stamp}" "${actual}")
# The built tree is large and of no further use; the logs stay.
file(REMOVE_RECURSE "${source_dir}")
