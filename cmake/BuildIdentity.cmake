# The version, the build number and the source revision of this build: the one place every
# artefact takes them from (the information dictionary of the program, the desktop metadata, the
# packages and their file names).
#
#   VUVO_VERSION          CFBundleShortVersionString, or the project's version when that is empty
#   VUVO_BUILD_NUMBER     CFBundleVersion, or 0 when that is empty
#   VUVO_CHANGELOG        the change log the version history, the desktop metadata and the
#                         package's change log are made from: CHANGELOG.md unless set
#   VUVO_SOURCE_REVISION  empty: the short git commit of the checkout, read at every build, or
#                         "unknown" outside one; a build from a source tarball may set it

set(CFBundleShortVersionString "" CACHE STRING
    "Version shown to the user and sent to the backend; empty uses the project version")
set(CFBundleVersion "" CACHE STRING "Build number shown to the user; empty shows 0")

if("${CFBundleShortVersionString}" STREQUAL "")
    set(VUVO_VERSION "${PROJECT_VERSION}")
else()
    set(VUVO_VERSION "${CFBundleShortVersionString}")
endif()
if(NOT VUVO_VERSION MATCHES "^[0-9]+(\\.[0-9]+)*([~+.-][A-Za-z0-9.~+-]*)?$")
    message(FATAL_ERROR "The version must start with a number (\"${VUVO_VERSION}\").")
endif()

if("${CFBundleVersion}" STREQUAL "")
    set(VUVO_BUILD_NUMBER "0")
else()
    set(VUVO_BUILD_NUMBER "${CFBundleVersion}")
endif()

# A build of a version the project's change log does not have yet (the fake releases of the
# self-update end-to-end run) brings a change log of its own that lists it.
set(VUVO_CHANGELOG "${PROJECT_SOURCE_DIR}/CHANGELOG.md" CACHE FILEPATH
    "The change log this build lists its versions from")
if(NOT EXISTS "${VUVO_CHANGELOG}")
    message(FATAL_ERROR "The change log ${VUVO_CHANGELOG} does not exist.")
endif()

# The revision itself is read from git at every build (VuvoVuvad/config/SourceRevision.cmake), so
# that a commit made after the configure step still shows; this setting only overrides it.
set(VUVO_SOURCE_REVISION "" CACHE STRING
    "Source revision to stamp instead of the checkout's git commit (a build from a source tarball)")
if(NOT "${VUVO_SOURCE_REVISION}" MATCHES "^([0-9a-f]+)?$")
    message(FATAL_ERROR "VUVO_SOURCE_REVISION must be a hexadecimal commit (\"${VUVO_SOURCE_REVISION}\").")
endif()
