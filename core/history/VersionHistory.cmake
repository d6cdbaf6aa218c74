# The version history: the change log's model and parser.
target_sources(TernAgentCore PRIVATE ${CMAKE_CURRENT_LIST_DIR}/VersionHistory.cpp)
