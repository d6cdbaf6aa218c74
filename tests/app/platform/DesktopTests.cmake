vuvo_app_test(DesktopTests SOURCES ${VUVO_APP_TEST_MAIN} DesktopTests.cpp DesktopBusTests.cpp
    PrivateBus.cpp PrivateBus.h)
