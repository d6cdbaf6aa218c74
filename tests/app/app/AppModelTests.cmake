# The app model and its scan loop over real HTTPS against the reference backend in the test
# process (a session signed in through the web site's sign-in page), a Messages database written
# by the tests, settings and a log store in temporary folders, and a virtual clock.
vuvo_app_test(AppModelTests
    SOURCES
        ${PROJECT_SOURCE_DIR}/tests/app/backend/BackendTestMain.cpp
        ${PROJECT_SOURCE_DIR}/tests/app/backend/BackendTesting.cpp
        ${PROJECT_SOURCE_DIR}/tests/app/backend/BackendTesting.h
        ${PROJECT_SOURCE_DIR}/tests/app/auth/AuthTesting.cpp
        ${PROJECT_SOURCE_DIR}/tests/app/auth/AuthTesting.h
        ${CMAKE_CURRENT_LIST_DIR}/AppModelFixture.h
        ${CMAKE_CURRENT_LIST_DIR}/AppModelFixture.cpp
        ${CMAKE_CURRENT_LIST_DIR}/AppModelTests.cpp
    LIBRARIES vuvo_devserver)
