# Session core: process-wide state and the host message queue, the audio uplink and capture
# control, latency diagnostics, the output-volume watcher, the script runner and PC information,
# the host notifications, the device message dispatcher and the host bridge with the start-up.
# The outside libraries are reached through the ports of SessionPorts.h, wired in SessionWiring.cpp.
target_sources(business_obj PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/SessionState.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SessionPorts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SessionWiring.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AudioUplink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LatencyStat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceVolumeReceiver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AppleScriptUtils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PCInfo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HostNotifications.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceDispatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/businessHid.cpp)
target_include_directories(business_obj PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../../include)
target_link_libraries(business_obj PUBLIC hidlink soundtap marlivoxOpus speexdeck sysprobe zent_pal_audio_api)

if(ZENT_BUILD_TESTS)
  set(session_tests ${CMAKE_CURRENT_LIST_DIR}/../../tests)
  zent_add_test(business_session_tests
    SOURCES ${session_tests}/session_state_test.cpp
            ${session_tests}/session_uplink_test.cpp
            ${session_tests}/session_latency_test.cpp
            ${session_tests}/session_volume_test.cpp
            ${session_tests}/session_notify_test.cpp
            ${session_tests}/session_dispatch_test.cpp
            ${session_tests}/session_bridge_test.cpp
            ${session_tests}/session_hostile_test.cpp
    LIBS business_obj zent_pal_testing PkgConfig::OPUS)
  # Real threads: the capture thread against stream switches, the queue under contention, and the
  # volume watcher against a private sound server.
  zent_add_test(business_session_threaded_tests
    SOURCES ${session_tests}/session_threaded_test.cpp
    LIBS business_obj zent_pal_testing PkgConfig::OPUS
    THREADED
    LABELS sound-server)
  foreach(t business_session_tests business_session_threaded_tests)
    if(TARGET ${t})
      target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/tests/codecs/support)
    endif()
  endforeach()
endif()
