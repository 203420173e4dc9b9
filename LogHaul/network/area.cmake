# The HTTP request engine (zent::network) over libcurl.
target_sources(loghaul_obj PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/RequestParams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NetworkFunction.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RequestHandlerThread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NetworkRequest.cpp)

if(ZENT_BUILD_TESTS)
  set(network_tests ${CMAKE_CURRENT_LIST_DIR}/../tests)
  zent_add_test(network_records_test SOURCES ${network_tests}/network_records_test.cpp LIBS loghaul_obj zent_common_loghaul)
  zent_add_test(network_transfer_test THREADED SOURCES ${network_tests}/network_transfer_test.cpp
    LIBS loghaul_obj zent_common_loghaul zent_httptest)
  zent_add_test(network_queue_test THREADED SOURCES ${network_tests}/network_queue_test.cpp
    LIBS loghaul_obj zent_common_loghaul zent_httptest)
  zent_add_test(network_tls_test THREADED SOURCES ${network_tests}/network_tls_test.cpp
    LIBS loghaul_obj zent_common_loghaul zent_httptest)
endif()
