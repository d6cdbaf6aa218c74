# The scan runner: one scan from the private copy of the Messages database to acknowledged
# uploads, and the summaries it leaves behind.
target_sources(VuvoVuvadLib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/CollectorService.h
    ${CMAKE_CURRENT_LIST_DIR}/CollectorService.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScanSummary.h
    ${CMAKE_CURRENT_LIST_DIR}/ScanSummary.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MessageHighWater.h
    ${CMAKE_CURRENT_LIST_DIR}/MessageHighWater.cpp
)
