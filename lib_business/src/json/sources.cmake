# The JSON tree's and the JSON document's sources: the session library compiles them, and so do
# the programs that take them in directly (the JSON benchmark and fuzzers).
set(ZENT_JSON_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/cJSON.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cJSONAlloc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cJSONNumber.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CJsonObject.cpp)
