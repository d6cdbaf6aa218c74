# The vCard folder behind the address book, and the bridge over it.
vuvo_app_test(VCardTests SOURCES ${VUVO_APP_TEST_MAIN}
    ${CMAKE_CURRENT_LIST_DIR}/VCardParserTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/VCardAddressBookTests.cpp)
target_compile_definitions(VCardTests PRIVATE
    VUVO_VCARD_FIXTURES="${PROJECT_SOURCE_DIR}/tests/data/vcards")

vuvo_app_test(ContactBridgeTests SOURCES ${VUVO_APP_TEST_MAIN}
    ${CMAKE_CURRENT_LIST_DIR}/ContactBridgeTests.cpp)
