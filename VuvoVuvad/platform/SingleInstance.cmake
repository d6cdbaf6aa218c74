target_sources(VuvoVuvadLib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/ControlReply.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ControlReply.h
    ${CMAKE_CURRENT_LIST_DIR}/SingleInstance.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SingleInstance.h
)
