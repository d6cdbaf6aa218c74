target_sources(VuvoVuvadLib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/Browser.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Browser.h
    ${CMAKE_CURRENT_LIST_DIR}/LoginItem.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LoginItem.h
    ${CMAKE_CURRENT_LIST_DIR}/ReduceMotion.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ReduceMotion.h
    ${CMAKE_CURRENT_LIST_DIR}/WakeMonitor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/WakeMonitor.h
)
