# The updater's configuration and its reminder flag, and the bundle it and the version history
# read their resources from.
target_sources(VuvoVuvadLib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/UpdaterService.cpp
    ${CMAKE_CURRENT_LIST_DIR}/QtResourceBundle.cpp
)
include(${CMAKE_CURRENT_LIST_DIR}/BundleResources.cmake)
