# Log collection and upload: the exported entry points, the upload body, MD5, signed URLs.
target_sources(loghaul_obj PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Md5.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UploadBody.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UploadFlow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UrlUtils.cpp)
target_include_directories(loghaul_obj PUBLIC ${CMAKE_CURRENT_LIST_DIR})

if(ZENT_BUILD_TESTS)
  set(loghaul_tests_dir ${CMAKE_CURRENT_LIST_DIR}/../tests)
  zent_add_test(loghaul_unit_tests
    SOURCES ${loghaul_tests_dir}/loghaul_digest_test.cpp
            ${loghaul_tests_dir}/loghaul_url_test.cpp
            ${loghaul_tests_dir}/loghaul_listing_test.cpp
    LIBS loghaul_obj zent_common_loghaul)
  # Against the fake log-upload server, through the shared library as a client links it.
  zent_add_test(loghaul_upload_tests
    SOURCES ${loghaul_tests_dir}/loghaul_upload_test.cpp
    LIBS loghaul
    THREADED TIMEOUT 180)
  foreach(t loghaul_unit_tests loghaul_upload_tests)
    if(TARGET ${t})
      target_include_directories(${t} PRIVATE ${loghaul_tests_dir})
    endif()
  endforeach()
endif()
if(ZENT_BUILD_TESTS)
  # The upload flow with its seams (a failing read and the like), linked as code, not as a client.
  zent_add_test(loghaul_flow_tests THREADED TIMEOUT 180
    SOURCES ${loghaul_tests_dir}/loghaul_flow_test.cpp
    LIBS loghaul_obj zent_common_loghaul)
  if(TARGET loghaul_flow_tests)
    target_include_directories(loghaul_flow_tests PRIVATE ${loghaul_tests_dir} ${PROJECT_SOURCE_DIR}/tools/fakelogserver)
  endif()
endif()
