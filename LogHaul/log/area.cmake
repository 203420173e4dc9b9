# The logging facade (zent::log), the automatic crash upload and the small unwired entries.
# The demonstration main goes into the shared library only (see LogHaul/CMakeLists.txt).
target_sources(loghaul_obj PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/LogFacade.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AutoUpload.cpp)
target_include_directories(loghaul_obj PUBLIC ${CMAKE_CURRENT_LIST_DIR})

if(ZENT_BUILD_TESTS)
  set(loghaul_log_tests ${CMAKE_CURRENT_LIST_DIR}/../tests)
  zent_add_test(loghaul_facade_tests THREADED TIMEOUT 180
    SOURCES ${loghaul_log_tests}/loghaul_facade_test.cpp
    LIBS loghaul_obj zent_common_loghaul)
  if(TARGET loghaul_facade_tests)
    target_include_directories(loghaul_facade_tests PRIVATE ${loghaul_log_tests})
  endif()
  # Loads libloghaul.so as a client would and runs its demonstration main.
  zent_add_test(loghaul_demo_tests SOURCES ${loghaul_log_tests}/loghaul_demo_test.cpp TIMEOUT 180)
  if(TARGET loghaul_demo_tests)
    target_include_directories(loghaul_demo_tests PRIVATE ${loghaul_log_tests})
    target_link_libraries(loghaul_demo_tests PRIVATE ${CMAKE_DL_LIBS})
    add_dependencies(loghaul_demo_tests loghaul)
  endif()
endif()
