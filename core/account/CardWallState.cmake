# The card wall's persisted state machine.
target_sources(TernAgentCore PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/CardWallState.h
    ${CMAKE_CURRENT_LIST_DIR}/CardWallState.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CardWallStore.h
    ${CMAKE_CURRENT_LIST_DIR}/CardWallStore.cpp
)
