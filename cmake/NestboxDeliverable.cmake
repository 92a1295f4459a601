# nestbox_add_deliverable(<target>
#                         APP_DIR <dir> ENTRY <name>
#                         [OUTPUT_NAME <name>] [DEPENDS <target-or-file>...]
#                         [COLLECT_LIBS [ADD_LIBS <path>...] [EXCLUDE_LIBS <glob>...]]
#                         [EXCLUDE <glob>...] [ALIGN] [CLASSIC_STREAM]
#                         [COMPRESS [COMPRESSION_LEVEL <1-19>]]
#                         [ENV <name>=<value>...] [ENV_PREPEND <name>=<value>...]
#                         [ARGS <value>...])
#
# Adds a target <target> that builds the deliverable <target> (or
# OUTPUT_NAME) in the runtime output directory (CMAKE_RUNTIME_OUTPUT_DIRECTORY,
# else bin/ of the current binary directory): one executable that carries
# the whole tree
# under <dir> and runs <name> (a path relative to <dir>) from it.
# nestbox-pack writes it from the ready launcher and the tree; no compiler
# or linker runs. The target's property NESTBOX_DELIVERABLE_FILE holds its
# path (use $<TARGET_PROPERTY:<target>,NESTBOX_DELIVERABLE_FILE> where an
# executable's $<TARGET_FILE> would go). The pack runs again when any packed
# file or directory or the launcher changes (through a depfile) and after
# the DEPENDS have been built, so <dir> may be produced by targets of the
# same build. A relative <dir> is taken from the current source directory.
#
# COLLECT_LIBS also carries the shared libraries that the tree's ELF files
# need and the build machine provides outside the C library family
# (nestbox-pack --collect-libs); ADD_LIBS names libraries to carry that
# nothing links against (plug-ins opened with dlopen), EXCLUDE_LIBS soname
# patterns to leave out. The depfile lists the collected libraries, so the
# pack runs again when one of them changes. EXCLUDE leaves out the files and
# directories of <dir> whose relative path matches (nestbox-pack --exclude).
# ALIGN starts every file of 4 KiB or more at a multiple of 4 KiB in the
# executable (nestbox-pack --align), so that runs on XFS or btrfs share the
# blocks of those files with the executable instead of copying them.
# CLASSIC_STREAM writes directory and file records only, as kits before links
# and times did (nestbox-pack --classic-stream): links become copies, no
# times are kept, and the stream does not change when the files are touched.
# COMPRESS stores the file data compressed with zstd (nestbox-pack
# --compress), at COMPRESSION_LEVEL if given (19 by default; lower levels
# pack faster): a smaller executable whose fresh runs decode it. Neither
# ALIGN nor CLASSIC_STREAM goes with it.
# ENV sets variables for the entry, ENV_PREPEND puts values in front of
# variables that the caller may have (joined with ':'), ARGS gives the entry
# fixed arguments before the caller's (nestbox-pack --env, --env-prepend,
# --arg); "{dir}" in a value stands for the working directory, "{{" for "{".
# The ENV values apply first, then the ENV_PREPEND ones, each in order.
#
# Which tool packs and which launcher it writes from come from the variables
# NESTBOX_PACK_TARGET and NESTBOX_LAUNCHER_TARGET: the targets of the nestbox
# build itself by default, the imported nestbox::pack and nestbox::launcher
# when a package config sets them before including this file. nestbox-pack
# finds the launcher beside itself; the target makes the pack wait for it.

include_guard(GLOBAL)

# Paths in the depfile are absolute; let Ninja see them as the build graph
# does. Set here, the policy holds for the function defined below.
cmake_policy(SET CMP0116 NEW)

function(nestbox_add_deliverable target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "COLLECT_LIBS;ALIGN;CLASSIC_STREAM;COMPRESS"
                        "APP_DIR;ENTRY;OUTPUT_NAME;COMPRESSION_LEVEL"
                        "DEPENDS;ADD_LIBS;EXCLUDE_LIBS;EXCLUDE;ENV;ENV_PREPEND;ARGS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "nestbox_add_deliverable(${target}): unexpected arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_APP_DIR OR NOT arg_ENTRY)
    message(FATAL_ERROR "nestbox_add_deliverable(${target}): APP_DIR and ENTRY are required")
  endif()
  # Read at each call, so that every directory sees the same defaults
  # whichever of them included this file first.
  set(pack_tool nestbox-pack)
  if(DEFINED NESTBOX_PACK_TARGET)
    set(pack_tool ${NESTBOX_PACK_TARGET})
  endif()
  set(launcher nestbox_ready_launcher)
  if(DEFINED NESTBOX_LAUNCHER_TARGET)
    set(launcher ${NESTBOX_LAUNCHER_TARGET})
  endif()
  if((arg_ADD_LIBS OR arg_EXCLUDE_LIBS) AND NOT arg_COLLECT_LIBS)
    message(FATAL_ERROR "nestbox_add_deliverable(${target}): ADD_LIBS and EXCLUDE_LIBS go with COLLECT_LIBS")
  endif()
  set(pack_options "")
  if(arg_COLLECT_LIBS)
    list(APPEND pack_options --collect-libs)
  endif()
  foreach(library IN LISTS arg_ADD_LIBS)
    cmake_path(ABSOLUTE_PATH library BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND pack_options --add-lib ${library})
  endforeach()
  foreach(pattern IN LISTS arg_EXCLUDE_LIBS)
    list(APPEND pack_options --exclude-lib ${pattern})
  endforeach()
  if(arg_ALIGN)
    list(APPEND pack_options --align)
  endif()
  if(arg_CLASSIC_STREAM)
    list(APPEND pack_options --classic-stream)
  endif()
  if("COMPRESSION_LEVEL" IN_LIST arg_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "nestbox_add_deliverable(${target}): COMPRESSION_LEVEL needs a level")
  endif()
  if(DEFINED arg_COMPRESSION_LEVEL AND NOT arg_COMPRESS)
    message(FATAL_ERROR "nestbox_add_deliverable(${target}): COMPRESSION_LEVEL goes with COMPRESS")
  endif()
  if(arg_COMPRESS AND DEFINED arg_COMPRESSION_LEVEL)
    list(APPEND pack_options --compress=${arg_COMPRESSION_LEVEL})
  elseif(arg_COMPRESS)
    list(APPEND pack_options --compress)
  endif()
  foreach(pattern IN LISTS arg_EXCLUDE)
    list(APPEND pack_options --exclude ${pattern})
  endforeach()
  # The "--option=value" form: a value that begins with '-' stays a value.
  foreach(setting IN LISTS arg_ENV)
    list(APPEND pack_options --env=${setting})
  endforeach()
  foreach(setting IN LISTS arg_ENV_PREPEND)
    list(APPEND pack_options --env-prepend=${setting})
  endforeach()
  foreach(argument IN LISTS arg_ARGS)
    list(APPEND pack_options --arg=${argument})
  endforeach()
  cmake_path(ABSOLUTE_PATH arg_APP_DIR BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
             OUTPUT_VARIABLE app_dir)

  set(output_name ${target})
  if(arg_OUTPUT_NAME)
    set(output_name ${arg_OUTPUT_NAME})
  endif()
  set(output_dir ${CMAKE_CURRENT_BINARY_DIR}/bin)
  if(CMAKE_RUNTIME_OUTPUT_DIRECTORY)
    set(output_dir ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  endif()
  set(output ${output_dir}/${output_name})
  # Ninja names a target by its name and a file by its path from the top
  # build directory: there the two must differ.
  cmake_path(COMPARE "${output}" EQUAL "${CMAKE_BINARY_DIR}/${target}" clash)
  if(clash)
    message(FATAL_ERROR "nestbox_add_deliverable(${target}): the deliverable ${output} "
                        "would take the target's own name; give an OUTPUT_NAME or another "
                        "CMAKE_RUNTIME_OUTPUT_DIRECTORY")
  endif()
  set(depfile ${CMAKE_CURRENT_BINARY_DIR}/${target}.nestbox.d)

  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${output_dir}
    COMMAND ${pack_tool}
            --output ${output} --depfile ${depfile}
            ${pack_options} --entry ${arg_ENTRY} ${app_dir}
    DEPENDS ${pack_tool} ${launcher} ${arg_DEPENDS}
    DEPFILE ${depfile}
    COMMENT "Packing ${app_dir} into ${output_name}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
  set_target_properties(${target} PROPERTIES NESTBOX_DELIVERABLE_FILE ${output})
endfunction()
