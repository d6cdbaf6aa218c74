# The auth service over real HTTPS against the reference backend (browser sign-in through its
# /link page, the identity stand-in, the profile) and the real Secret Service: every test process
# runs inside with-secret-service.sh, its own session bus and unlocked gnome-keyring. Test
# discovery runs through the same wrapper.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/with-secret-service.sh)
vuvo_app_test(AuthServiceTests
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/AuthTestMain.cpp
        ${CMAKE_CURRENT_LIST_DIR}/AuthTesting.cpp
        ${CMAKE_CURRENT_LIST_DIR}/AuthTesting.h
        ${CMAKE_CURRENT_LIST_DIR}/AuthServiceTests.cpp
        ${CMAKE_CURRENT_LIST_DIR}/KeychainStoreTests.cpp
        ${CMAKE_CURRENT_LIST_DIR}/SessionTests.cpp
        ${PROJECT_SOURCE_DIR}/tests/app/backend/BackendTesting.cpp
        ${PROJECT_SOURCE_DIR}/tests/app/backend/BackendTesting.h
    LIBRARIES vuvo_devserver)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
