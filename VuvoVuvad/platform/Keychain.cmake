# The system keychain through QtKeychain (Secret Service here), with its plaintext fallback off.
# GLOBAL: the library's imported target must be visible wherever VuvoVuvadLib is linked, not only
# in this folder.
find_package(Qt6Keychain REQUIRED GLOBAL)

target_sources(VuvoVuvadLib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/SecretStore.h
    ${CMAKE_CURRENT_LIST_DIR}/KeychainStore.h
    ${CMAKE_CURRENT_LIST_DIR}/KeychainStore.cpp
    ${CMAKE_CURRENT_LIST_DIR}/InMemorySecretStore.h
)
target_link_libraries(VuvoVuvadLib PRIVATE Qt6Keychain::Qt6Keychain)
