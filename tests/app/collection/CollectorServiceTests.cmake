# The scan runner over real HTTPS against the reference backend running in the test process, on
# Messages databases written by the tests and a virtual clock.
vuvo_app_test(CollectorServiceTests
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/../backend/BackendTestMain.cpp
        ${CMAKE_CURRENT_LIST_DIR}/../backend/BackendTesting.cpp
        ${CMAKE_CURRENT_LIST_DIR}/CollectorServiceFixture.h
        ${CMAKE_CURRENT_LIST_DIR}/CollectorServiceFixture.cpp
        ${CMAKE_CURRENT_LIST_DIR}/CollectorServiceScanTests.cpp
        ${CMAKE_CURRENT_LIST_DIR}/CollectorServiceStateTests.cpp
    LIBRARIES vuvo_devserver)
