# Warning, sanitizer and library helpers shared by every deliverable.

add_compile_options(-Wall -Wextra)

if(ZENT_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(ZENT_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZENT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZENT_SANITIZE must be empty, address or thread")
endif()

if(ZENT_BUILD_FUZZ)
  # Everything a fuzz target links is instrumented for coverage too.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(NOT TARGET zent_fuzzers)
  add_custom_target(zent_fuzzers)
endif()

# Threaded tests also run under ThreadSanitizer; this target builds just those.
if(NOT TARGET zent_tsan_tests)
  add_custom_target(zent_tsan_tests)
endif()

# zent_shared_library(<target> [sources...]): a deliverable's shared library with hidden
# visibility; only what its export macro marks is visible to the loader. Code usually comes from
# an object library linked in directly, which unit tests link too.
function(zent_shared_library target)
  add_library(${target} SHARED ${ARGN})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN")
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
endfunction()

# zent_program(<target> <sources...>): a deliverable program that finds its libraries beside it.
function(zent_program target)
  add_executable(${target} ${ARGN})
  set_target_properties(${target} PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
endfunction()

# zent_add_test(<name> SOURCES ... [LIBS ...] [THREADED] [TIMEOUT s] [RESOURCE_LOCK lock...]
#               [LABELS ...] [PASS_WHEN_REPORTED])
# One GoogleTest program; each test case runs as its own CTest test (own process).
# THREADED tests are also built and run in the ThreadSanitizer pass. PASS_WHEN_REPORTED: a test
# passes only when GoogleTest reports it passed, not merely on exit status 0 (for code under test
# that may end the process with status 0).
function(zent_add_test name)
  cmake_parse_arguments(T "THREADED;PASS_WHEN_REPORTED" "TIMEOUT" "SOURCES;LIBS;RESOURCE_LOCK;LABELS" ${ARGN})
  if(ZENT_SANITIZE STREQUAL "thread" AND NOT T_THREADED)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests-bin)
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_RESOURCE_LOCK)
    list(JOIN T_RESOURCE_LOCK "," locks)
    list(APPEND props RESOURCE_LOCK "${locks}")
  endif()
  set(labels ${T_LABELS})
  if(T_THREADED)
    list(APPEND labels threaded)
    add_dependencies(zent_tsan_tests ${name})
  endif()
  if(labels)
    list(JOIN labels "," labelstr)
    list(APPEND props LABELS "${labelstr}")
  endif()
  if(T_PASS_WHEN_REPORTED)
    list(APPEND props PASS_REGULAR_EXPRESSION "PASSED  ] 1 test[.]")
  endif()
  # Tests find the deliverables, tools and fixtures at run time (tests/support/TestPaths.h), so
  # that no absolute path is compiled in and ccache hits across fresh clones.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# Written once per configure: lets tests find the source tree and the deliverables' folder.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/tests-bin)
file(WRITE ${CMAKE_BINARY_DIR}/tests-bin/zent_paths.txt "${PROJECT_SOURCE_DIR}\n${CMAKE_BINARY_DIR}/out\n")

# zent_add_fuzzer(<name> SOURCES ... [LIBS ...]): a libFuzzer target (clang, ZENT_BUILD_FUZZ=ON).
# scripts/test runs every program in <build>/fuzz-bin for a short, bounded time.
function(zent_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-bin)
  add_dependencies(zent_fuzzers ${name})
endfunction()

# zent_common_copy(): the copies of the common utilities.
include(${CMAKE_CURRENT_LIST_DIR}/ZentCommonCopy.cmake)
