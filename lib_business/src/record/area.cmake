# Recording and history: the MP3 session saver and the transcript writer.
target_sources(business_obj PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/AudioSaveManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HistoryFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Mp3Frames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RecordSave.cpp)
target_include_directories(business_obj PUBLIC ${CMAKE_CURRENT_LIST_DIR})

find_library(ZENT_MP3LAME_LIBRARY mp3lame REQUIRED)
find_path(ZENT_MP3LAME_INCLUDE_DIR lame/lame.h REQUIRED)
target_include_directories(business_obj PRIVATE ${ZENT_MP3LAME_INCLUDE_DIR})
target_link_libraries(business_obj PUBLIC ${ZENT_MP3LAME_LIBRARY})

if(ZENT_BUILD_TESTS)
  zent_add_test(business_record_mp3_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../tests/record_mp3_test.cpp
    LIBS business_obj
    THREADED)
  zent_add_test(business_record_transcript_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../tests/record_transcript_test.cpp
    LIBS business_obj
    THREADED)

  # A small host of the two writers, run as a process of its own by the process tests.
  add_executable(record_process_helper ${CMAKE_CURRENT_LIST_DIR}/../../tests/record_process_helper.cpp)
  target_link_libraries(record_process_helper PRIVATE business_obj)
  set_target_properties(record_process_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests-bin)
  zent_add_test(business_record_process_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../tests/record_process_test.cpp
    THREADED TIMEOUT 300)
  if(TARGET business_record_process_tests)
    add_dependencies(business_record_process_tests record_process_helper)
  endif()
endif()
