# Byte buffer, session helpers, the user's Documents folder and the fo_ file helpers.
target_sources(business_obj PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ByteBufOnStdStr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BufferUtils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CommonUtils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FileUitls.cpp)
target_include_directories(business_obj PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# The library's copy of the file helpers: its own fo_ unit over the common implementation.
zent_common_copy(business_obj SOURCES ${CMAKE_CURRENT_LIST_DIR}/FileOperate.cpp)

if(ZENT_BUILD_TESTS)
  zent_add_test(business_utils_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../tests/utils_test.cpp
    LIBS business_obj)
endif()
