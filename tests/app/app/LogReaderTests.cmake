vuvo_app_test(LogReaderTests SOURCES ${VUVO_APP_TEST_MAIN} LogReaderTests.cpp)
