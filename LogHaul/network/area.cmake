# The HTTP request engine (zent::network) over libcurl.
target_sources(loghaul_obj PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/RequestParams.h
  ${CMAKE_CURRENT_LIST_DIR}/ResponseInfo.h
  ${CMAKE_CURRENT_LIST_DIR}/RequestMessage.h
  ${CMAKE_CURRENT_LIST_DIR}/NetworkFunction.h
  ${CMAKE_CURRENT_LIST_DIR}/ThreadMsgQueuePtr.h
  ${CMAKE_CURRENT_LIST_DIR}/RequestHandlerThread.h
  ${CMAKE_CURRENT_LIST_DIR}/NetworkRequest.h)
