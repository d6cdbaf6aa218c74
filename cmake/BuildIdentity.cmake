# The version, the build number and the source revision of this build: the one place every
# artefact takes them from (the information dictionary of the program, the desktop metadata, the
# packages and their file names).
#
#   VUVO_VERSION          CFBundleShortVersionString, or the project's version when that is empty
#   VUVO_BUILD_NUMBER     CFBundleVersion, or 0 when that is empty
#   VUVO_SOURCE_REVISION  the short git commit of the source tree, "unknown" outside a checkout
#                         (a release build from a tarball may set it: -DVUVO_SOURCE_REVISION=...)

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

if(NOT DEFINED VUVO_SOURCE_REVISION OR "${VUVO_SOURCE_REVISION}" STREQUAL "")
    set(VUVO_SOURCE_REVISION "unknown")
    find_package(Git QUIET)
    if(GIT_FOUND)
        execute_process(
            COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" rev-parse --short=12 HEAD
            OUTPUT_VARIABLE _vuvo_revision OUTPUT_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE _vuvo_git_result ERROR_QUIET)
        if(_vuvo_git_result EQUAL 0 AND _vuvo_revision MATCHES "^[0-9a-f]+$")
            set(VUVO_SOURCE_REVISION "${_vuvo_revision}")
        endif()
    endif()
endif()
# Read at configure time: ./run package configures afresh, so a package names the commit it was
# built from.
