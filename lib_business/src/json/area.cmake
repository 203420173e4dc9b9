# The JSON tree (cJSON) and the JSON document (neb::CJsonObject).
include(${CMAKE_CURRENT_LIST_DIR}/sources.cmake)
target_sources(business_obj PRIVATE ${ZENT_JSON_SOURCES})
target_include_directories(business_obj PUBLIC ${CMAKE_CURRENT_LIST_DIR})

if(ZENT_BUILD_TESTS)
  zent_add_test(business_json_tree_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../tests/json_tree_test.cpp
    LIBS business_obj)
  zent_add_test(business_json_document_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../tests/json_document_test.cpp
    LIBS business_obj ${CMAKE_DL_LIBS})
  zent_add_test(business_json_memory_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../tests/json_memory_test.cpp
    LIBS business_obj THREADED TIMEOUT 300)
  # One test loads the session library as a host would.
  if(TARGET business_json_document_tests)
    add_dependencies(business_json_document_tests business)
  endif()
endif()
