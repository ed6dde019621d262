# The resources every shipped Windows program carries, made from one
# template each (packaging/win/program.manifest.in, program.rc.in):
#   - a manifest with the program's execution level and the Windows versions
#     it is written for (7, 8, 8.1, 10 and 11), so that the system runs it
#     without the compatibility layers of older programs;
#   - a version resource with the project's version (VYR_VERSION, from the
#     first line of debian/changelog), the company, the product, the
#     program's description and its file name;
#   - for a program that is an event source's message file, its message
#     table, compiled from a .mc file by the message compiler.

# VYR_VERSION: the project's one version, "1.2.3", from the first line of
# debian/changelog (the Debian package's, the setup's and every program's).
file(STRINGS ${CMAKE_SOURCE_DIR}/debian/changelog vyr_changelog_head LIMIT_COUNT 1)
if(NOT vyr_changelog_head MATCHES "\\(([0-9]+)\\.([0-9]+)\\.([0-9]+)")
  message(FATAL_ERROR "no version in the first line of debian/changelog")
endif()
set(VYR_VERSION ${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3})
set(VYR_VERSION_COMMAS ${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/debian/changelog)

find_program(VYR_WINDMC ${VYR_MINGW_TRIPLE}-windmc REQUIRED)

# vyr_windows_program(TARGET DESCRIPTION text LEVEL asInvoker|requireAdministrator
#                     [MESSAGES file.mc] [MANIFEST_EXTRA file.xml])
# Gives the program TARGET its manifest and version resource; MESSAGES adds
# the message table of file.mc (its messages in English, MSG00409);
# MANIFEST_EXTRA inserts the XML elements of that file into the manifest
# (what only this program declares).
function(vyr_windows_program target)
  cmake_parse_arguments(P "" "DESCRIPTION;LEVEL;MESSAGES;MANIFEST_EXTRA" "" ${ARGN})
  if(NOT P_DESCRIPTION OR NOT P_LEVEL MATCHES "^(asInvoker|requireAdministrator)$")
    message(FATAL_ERROR "vyr_windows_program(${target}): DESCRIPTION and LEVEL are needed")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/resources/${target})
  set(VYR_PROGRAM ${target})
  set(VYR_DESCRIPTION ${P_DESCRIPTION})
  set(VYR_LEVEL ${P_LEVEL})
  set(VYR_MANIFEST_EXTRA "")
  set(depends ${dir}/${target}.manifest)
  if(P_MANIFEST_EXTRA)
    get_filename_component(extra ${P_MANIFEST_EXTRA} ABSOLUTE)
    file(READ ${extra} VYR_MANIFEST_EXTRA)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${extra})
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/packaging/win/program.manifest.in ${dir}/${target}.manifest
                 @ONLY)
  set(VYR_MANIFEST_FILE ${dir}/${target}.manifest)
  set(VYR_MESSAGE_TABLE "")
  if(P_MESSAGES)
    get_filename_component(mc ${P_MESSAGES} ABSOLUTE)
    set(bin ${dir}/messages/MSG00409.bin)
    add_custom_command(
      OUTPUT ${bin}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/messages
      COMMAND ${VYR_WINDMC} -U -r ${dir}/messages -h ${dir}/messages ${mc}
      DEPENDS ${mc}
      COMMENT "Message table of ${target} from ${P_MESSAGES}")
    list(APPEND depends ${bin})
    set(VYR_MESSAGE_TABLE "LANGUAGE LANG_ENGLISH, SUBLANG_ENGLISH_US\n1 MESSAGETABLE \"${bin}\"\n")
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/packaging/win/program.rc.in ${dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  set_source_files_properties(${dir}/${target}.rc PROPERTIES OBJECT_DEPENDS "${depends}")
endfunction()
