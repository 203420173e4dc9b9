# The upload library's own ZENTLOG entries, which write nothing (it keeps no log of its own).
target_sources(loghaul_obj PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ZentLog.cpp)
target_include_directories(loghaul_obj PUBLIC ${CMAKE_CURRENT_LIST_DIR})
