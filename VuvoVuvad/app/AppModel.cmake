target_sources(VuvoVuvadLib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/AppModel.h
    ${CMAKE_CURRENT_LIST_DIR}/AppModel.cpp
)
