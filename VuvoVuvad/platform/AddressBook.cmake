target_sources(VuvoVuvadLib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/AddressBook.h
    ${CMAKE_CURRENT_LIST_DIR}/AddressBookError.h
    ${CMAKE_CURRENT_LIST_DIR}/ContactsAuthorization.h
    ${CMAKE_CURRENT_LIST_DIR}/ContactsAuthorization.cpp
    ${CMAKE_CURRENT_LIST_DIR}/InMemoryAddressBook.h
    ${CMAKE_CURRENT_LIST_DIR}/VCardAddressBook.h
    ${CMAKE_CURRENT_LIST_DIR}/VCardAddressBook.cpp
    ${CMAKE_CURRENT_LIST_DIR}/VCardParser.h
    ${CMAKE_CURRENT_LIST_DIR}/VCardParser.cpp
)
