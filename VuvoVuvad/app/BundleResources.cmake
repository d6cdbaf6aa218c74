# The application's bundle resources, compiled into the executable and read through
# QtResourceBundle. The library is static, so Qt links the resources as an object library into
# everything that links VuvoVuvadLib; rcc reruns whenever a listed file changes.
qt_add_resources(VuvoVuvadLib vuvo_bundle_resources
    PREFIX "/"
    BASE "${PROJECT_SOURCE_DIR}"
    FILES "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
