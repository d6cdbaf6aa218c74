target_sources(VuvoVuvadLib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/AuthError.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AuthError.h
    ${CMAKE_CURRENT_LIST_DIR}/DeviceAuth.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DeviceAuth.h
    ${CMAKE_CURRENT_LIST_DIR}/ResumeOnce.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ResumeOnce.h
)
