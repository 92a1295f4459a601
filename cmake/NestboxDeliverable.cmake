# nestbox_add_deliverable(<target>
#                         APP_DIR <dir> ENTRY <name>
#                         [OUTPUT_NAME <name>] [DEPENDS <target-or-file>...]
#                         [COLLECT_LIBS [ADD_LIBS <path>...] [EXCLUDE_LIBS <glob>...]]
#                         [EXCLUDE <glob>...] [ALIGN] [CLASSIC_STREAM]
#                         [ENV <name>=<value>...] [ENV_PREPEND <name>=<value>...]
#                         [ARGS <value>...])
#
# Adds an executable <target> that carries the whole tree under <dir> and
# runs <name> (a path relative to <dir>) from it. At build time nestbox-pack
# writes an assembler file that embeds the tree's contents stream; the
# executable is that file assembled and linked with the launcher library.
# The pack runs again when any packed file or directory changes (through a
# depfile) and after the DEPENDS have been built, so <dir> may be produced by
# targets of the same build. A relative <dir> is taken from the current
# source directory.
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
# ENV sets variables for the entry, ENV_PREPEND puts values in front of
# variables that the caller may have (joined with ':'), ARGS gives the entry
# fixed arguments before the caller's (nestbox-pack --env, --env-prepend,
# --arg); "{dir}" in a value stands for the working directory, "{{" for "{".
# The ENV values apply first, then the ENV_PREPEND ones, each in order.
#
# Which tool packs and which library launches come from the variables
# NESTBOX_PACK_TARGET and NESTBOX_LAUNCHER_TARGET: the targets of the nestbox
# build itself by default, the imported nestbox::pack and nestbox::launcher
# when a package config sets them before including this file.

include_guard(GLOBAL)

# Paths in the depfile are absolute; let Ninja see them as the build graph
# does. Set here, the policy holds for the function defined below.
cmake_policy(SET CMP0116 NEW)

function(nestbox_add_deliverable target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "COLLECT_LIBS;ALIGN;CLASSIC_STREAM" "APP_DIR;ENTRY;OUTPUT_NAME"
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
  set(launcher_library nestbox_launcher)
  if(DEFINED NESTBOX_LAUNCHER_TARGET)
    set(launcher_library ${NESTBOX_LAUNCHER_TARGET})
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

  set(generated_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.nestbox)
  set(assembly ${generated_dir}/contents.S)
  set(stream ${assembly}.stream)
  set(depfile ${generated_dir}/contents.d)

  add_custom_command(
    OUTPUT ${assembly} ${stream}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${generated_dir}
    COMMAND ${pack_tool}
            --emit-asm ${assembly} --depfile ${depfile}
            ${pack_options} --entry ${arg_ENTRY} ${app_dir}
    DEPENDS ${pack_tool} ${arg_DEPENDS}
    DEPFILE ${depfile}
    COMMENT "Packing ${app_dir} for ${target}"
    VERBATIM)

  # The stream is taken in by .incbin, which no dependency scanner sees: the
  # object must be remade when the stream changes. -g0 keeps build paths out
  # of the object whatever the build type.
  set_source_files_properties(${assembly} PROPERTIES
    OBJECT_DEPENDS ${stream}
    COMPILE_OPTIONS -g0)

  add_executable(${target} ${assembly})
  target_link_libraries(${target} PRIVATE ${launcher_library})
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX)
  if(arg_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${arg_OUTPUT_NAME})
  endif()
endfunction()
