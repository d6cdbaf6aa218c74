target_sources(VuvoVuvadLib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/FirebaseIdentity.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FirebaseIdentity.h
)
