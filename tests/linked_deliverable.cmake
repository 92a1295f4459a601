# nestbox_link_deliverable(<target> APP_DIR <dir> ENTRY <name>
#                          [ALIGN] [WITHOUT_BUILD_ID] [DEPENDS <target-or-file>...])
#
# A deliverable made the way nestbox-pack made them before it wrote them
# itself, kept for the tests to compare with the writer's: the contents as an
# assembler file (nestbox-pack --emit-asm), linked with the launcher library
# by the C++ compiler driver with the library's link options.
# WITHOUT_BUILD_ID links without the build-id note.

function(nestbox_link_deliverable target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ALIGN;WITHOUT_BUILD_ID" "APP_DIR;ENTRY" "DEPENDS")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.nestbox)
  set(assembly ${dir}/contents.S)
  set(pack_options "")
  if(arg_ALIGN)
    list(APPEND pack_options --align)
  endif()
  add_custom_command(
    OUTPUT ${assembly} ${assembly}.stream
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND nestbox-pack --emit-asm ${assembly} --depfile ${dir}/contents.d
            ${pack_options} --entry ${arg_ENTRY} ${arg_APP_DIR}
    DEPENDS nestbox-pack ${arg_DEPENDS}
    DEPFILE ${dir}/contents.d
    COMMENT "Packing ${arg_APP_DIR} for linking ${target}"
    VERBATIM)
  # The stream is taken in by .incbin, which no dependency scanner sees.
  set_source_files_properties(${assembly} PROPERTIES
    OBJECT_DEPENDS ${assembly}.stream
    COMPILE_OPTIONS -g0)
  add_executable(${target} ${assembly})
  get_target_property(link_options nestbox_launcher NESTBOX_DELIVERABLE_LINK_OPTIONS)
  if(arg_WITHOUT_BUILD_ID)
    list(REMOVE_ITEM link_options -Wl,--build-id=sha1)
    list(APPEND link_options -Wl,--build-id=none)
  endif()
  # nestbox_warnings brings the sanitizer runtime that a sanitized launcher
  # library needs; the library is named by its file so that its own link
  # options stay out.
  target_link_libraries(${target} PRIVATE $<TARGET_FILE:nestbox_launcher> nestbox_zstd
                        nestbox_warnings)
  target_link_options(${target} PRIVATE ${link_options})
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX)
  add_dependencies(${target} nestbox_launcher)
endfunction()
