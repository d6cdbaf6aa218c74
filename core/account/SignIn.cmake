target_sources(TernAgentCore PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/SignInFailure.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SignInFailure.h
)
