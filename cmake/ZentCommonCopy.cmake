# Copies of the common utilities (lib_hidlink/common).
#
# hidlink exports the common utilities; business, libloghaul and loghaul_console compile copies of
# their own, hidden inside them (two exported copies would interpose across libraries on Linux).
# The copies differ only in which units they compile: what a single copy has on its own lives in
# files of that copy, and each copy finds the logger it writes through on its include path.

# Set here, before any folder is added, so that no folder depends on the order of the others.
# Builds that compile a deliverable's sources themselves (the fuzzers) take the headers from here.
set(ZENT_COMMON_DIR ${PROJECT_SOURCE_DIR}/lib_hidlink/common)

# zent_common_copy(<target> [EXPORTED] [UNITS <unit>...] [SOURCES <file>...] [INCLUDES <dir>...]
#                  [LIBS <lib>...])
# Compiles a copy of the common utilities into <target>, with hidden visibility.
#   UNITS     units of lib_hidlink/common/src by name (FileUtils, FileUtilsWide, FileListing,
#             FileLines, utz, utzStr2long, qpThread, FileWatcher).
#   SOURCES   the copy's own files (what only this copy has, or has otherwise).
#   INCLUDES  the copy's own include folders, searched first: one that holds a logger/logger.h puts
#             that logger in place of the logging framework's.
#   LIBS      further libraries the copy links (the logging framework for a copy that uses it).
#   EXPORTED  the copy is the exported one: ZENT_COMMON_API marks its functions visible.
# Users of <target> see the common headers (common/...).
function(zent_common_copy target)
  cmake_parse_arguments(C "EXPORTED" "" "UNITS;SOURCES;INCLUDES;LIBS" ${ARGN})
  if(C_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zent_common_copy(${target}): unknown arguments ${C_UNPARSED_ARGUMENTS}")
  endif()
  set(sources ${C_SOURCES})
  foreach(unit ${C_UNITS})
    if(NOT EXISTS ${ZENT_COMMON_DIR}/src/${unit}.cpp)
      message(FATAL_ERROR "zent_common_copy(${target}): no unit ${unit} in ${ZENT_COMMON_DIR}/src")
    endif()
    list(APPEND sources ${ZENT_COMMON_DIR}/src/${unit}.cpp)
  endforeach()
  target_sources(${target} PRIVATE ${sources})
  target_include_directories(${target} PUBLIC ${ZENT_COMMON_DIR}/include)
  if(C_INCLUDES)
    target_include_directories(${target} BEFORE PRIVATE ${C_INCLUDES})
  endif()
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(C_EXPORTED)
    target_compile_definitions(${target} PUBLIC ZENT_COMMON_EXPORTS)
  endif()

  set(libs zent_pal ${C_LIBS})
  if("utz" IN_LIST C_UNITS)
    # The utz helpers make their identifiers with libuuid.
    if(NOT TARGET PkgConfig::UUID)
      find_package(PkgConfig REQUIRED)
      pkg_check_modules(UUID REQUIRED IMPORTED_TARGET GLOBAL uuid)
    endif()
    list(APPEND libs PkgConfig::UUID)
  endif()
  if("qpThread" IN_LIST C_UNITS OR "FileWatcher" IN_LIST C_UNITS)
    list(APPEND libs Threads::Threads)
  endif()
  target_link_libraries(${target} PUBLIC ${libs})
endfunction()
