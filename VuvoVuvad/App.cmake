# The agent's executable: the headless agent, and the command line that drives a running copy.
include_guard(GLOBAL)
add_executable(vuvovuvad ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
set_target_properties(vuvovuvad PROPERTIES
    AUTOMOC ON
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/VuvoVuvad)
target_link_libraries(vuvovuvad PRIVATE VuvoVuvadLib vuvo_warnings)
