vuvo_app_test(UpdaterServiceTests SOURCES ${VUVO_APP_TEST_MAIN}
    ${CMAKE_CURRENT_LIST_DIR}/UpdaterServiceTests.cpp)
# The resource test compares the compiled-in change log with the one in the source tree.
target_compile_definitions(UpdaterServiceTests PRIVATE
    VUVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
