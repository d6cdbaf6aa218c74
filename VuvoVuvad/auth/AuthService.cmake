# The auth service and the session it keeps in the keychain.
target_sources(VuvoVuvadLib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/AuthService.h
    ${CMAKE_CURRENT_LIST_DIR}/AuthService.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Profile.h
    ${CMAKE_CURRENT_LIST_DIR}/Profile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Session.h
    ${CMAKE_CURRENT_LIST_DIR}/Session.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SessionStore.h
    ${CMAKE_CURRENT_LIST_DIR}/SessionStore.cpp
)
