# WaylandProtocol(TARGET XML): an object library of a protocol's interface tables, generated from
# its XML by wayland-scanner when the build runs, with its client header in ${waylandOut}, which
# the targets that use it include. The generated C is built as C++ like the rest, with the C
# linkage that the header declares, and without the project's warnings.
find_package(PkgConfig REQUIRED)
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
pkg_get_variable(WAYLAND_SCANNER wayland-scanner wayland_scanner)
set(waylandOut ${CMAKE_BINARY_DIR}/wayland)
function(WaylandProtocol target xml)
  get_filename_component(name ${xml} NAME_WE)
  # NOTE: an older wayland-scanner (Debian 12's 1.21, 13's 1.23) knows no interface's "frozen":
  # it says that the XML failed validation, at every build, and then ignores the attribute, which
  # only says that no later version comes. There the build reads a copy without it.
  execute_process(COMMAND ${WAYLAND_SCANNER} client-header ${xml} /dev/null
                  OUTPUT_QUIET ERROR_VARIABLE complaint)
  if(complaint MATCHES "attribute frozen")
    file(READ ${xml} text)
    string(REPLACE " frozen=\"true\"" "" text "${text}")
    file(WRITE ${waylandOut}/${name}.xml.in "${text}")
    configure_file(${waylandOut}/${name}.xml.in ${waylandOut}/${name}.xml COPYONLY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${xml})
    set(xml ${waylandOut}/${name}.xml)
  endif()
  set(header ${waylandOut}/${name}-client-protocol.h)
  set(code ${waylandOut}/${name}-protocol.c)
  set(wrapper ${waylandOut}/${name}-protocol.cc)
  add_custom_command(
    OUTPUT ${header} ${code}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${waylandOut}
    COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${header}
    COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${code}
    DEPENDS ${xml})
  file(WRITE ${wrapper}.in "#include \"${name}-client-protocol.h\"\n#include \"${name}-protocol.c\"\n")
  configure_file(${wrapper}.in ${wrapper} COPYONLY)
  # The C file is only included, never a source of its own: no C compiler is needed.
  add_library(${target} OBJECT ${wrapper} ${header})
  set_source_files_properties(${wrapper} PROPERTIES OBJECT_DEPENDS "${header};${code}")
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${target} SYSTEM PRIVATE ${waylandOut})
  target_compile_options(${target} PRIVATE -w)
endfunction()

# WaylandProtocolXml(VARIABLE SUBDIR FILE): the protocol's XML from the system's wayland-protocols
# where it has it, else the copy kept in this source tree beside the code that uses it.
function(WaylandProtocolXml variable subdir file)
  if(EXISTS ${WAYLAND_PROTOCOLS_DIR}/${subdir}/${file})
    set(${variable} ${WAYLAND_PROTOCOLS_DIR}/${subdir}/${file} PARENT_SCOPE)
  else()
    set(${variable} ${CMAKE_CURRENT_SOURCE_DIR}/${file} PARENT_SCOPE)
  endif()
endfunction()
