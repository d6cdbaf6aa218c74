# Browser sign-in, the identity provider client and the single-instance guard, over real HTTPS
# against the reference backend in the test process and the real local socket; second copies of
# the agent are played by a helper program.
add_executable(SingleInstanceHelper ${CMAKE_CURRENT_LIST_DIR}/SingleInstanceHelper.cpp)
target_link_libraries(SingleInstanceHelper PRIVATE VuvoVuvadLib vuvo_warnings)

vuvo_app_test(SignInTests
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/SignInTestMain.cpp
        ${CMAKE_CURRENT_LIST_DIR}/SignInTesting.cpp
        ${CMAKE_CURRENT_LIST_DIR}/SignInTesting.h
        ${CMAKE_CURRENT_LIST_DIR}/DeviceAuthTests.cpp
        ${CMAKE_CURRENT_LIST_DIR}/FirebaseIdentityTests.cpp
        ${CMAKE_CURRENT_LIST_DIR}/SingleInstanceTests.cpp
        ${PROJECT_SOURCE_DIR}/tests/app/backend/BackendTesting.cpp
        ${PROJECT_SOURCE_DIR}/tests/app/backend/BackendTesting.h
    LIBRARIES vuvo_devserver)
target_compile_definitions(SignInTests PRIVATE
    VUVO_SINGLE_INSTANCE_HELPER="$<TARGET_FILE:SingleInstanceHelper>")
add_dependencies(SignInTests SingleInstanceHelper)
