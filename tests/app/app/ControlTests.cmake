# The control commands a later copy hands to the running agent: the wire protocol over the real
# local socket (later copies played by threads of the test and by a helper program), the command
# line, and the commands against a real app model that never reaches a backend.
add_executable(ControlHelper ${CMAKE_CURRENT_LIST_DIR}/ControlHelper.cpp)
target_link_libraries(ControlHelper PRIVATE VuvoVuvadLib vuvo_warnings)

vuvo_app_test(ControlTests
    SOURCES
        ${VUVO_APP_TEST_MAIN}
        ${CMAKE_CURRENT_LIST_DIR}/ControlTests.cpp)
target_compile_definitions(ControlTests PRIVATE
    VUVO_CONTROL_HELPER="$<TARGET_FILE:ControlHelper>")
add_dependencies(ControlTests ControlHelper)
