# This run's log read back for the activity window and the diagnostics upload.
target_sources(VuvoVuvadLib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/LogReader.h
    ${CMAKE_CURRENT_LIST_DIR}/LogReader.cpp
)
