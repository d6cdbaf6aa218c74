target_sources(VuvoVuvadLib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/ContactBridge.h
    ${CMAKE_CURRENT_LIST_DIR}/ContactBridge.cpp
)
