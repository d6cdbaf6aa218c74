target_sources(VuvoVuvadLib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/ControlCommands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ControlCommands.h
    ${CMAKE_CURRENT_LIST_DIR}/ControlServer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ControlServer.h
)
