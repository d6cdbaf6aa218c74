# --- scan benchmark ---
# vuvo-bench-scan --db PATH [--mode withBodies|metadataOnly] [--server in-process|separate]
#                 [--settings file|memory] [--collect PATH|none]
# A first scan of a whole database through CollectorService against the reference backend on
# loopback, compared with the vuvo-collect walk of the same database.
if(TARGET VuvoVuvadLib AND TARGET vuvo_devserver)
    add_executable(vuvo-bench-scan ${CMAKE_CURRENT_LIST_DIR}/ScanBenchmark.cpp)
    target_link_libraries(vuvo-bench-scan PRIVATE VuvoVuvadLib vuvo_devserver vuvo_warnings)
    target_compile_definitions(vuvo-bench-scan PRIVATE
        VUVO_COLLECT_PATH="$<TARGET_FILE:vuvo-collect>")
    add_dependencies(vuvo-bench-scan vuvo-collect)
endif()
