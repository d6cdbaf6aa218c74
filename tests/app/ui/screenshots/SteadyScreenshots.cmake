# Renders every scene twice, into two folders, and fails when a picture differs between the two
# runs (a time, a random folder name or anything else that changes from run to run would make the
# committed set churn) or when the program fails (it does when a temporary path is left in a view).
#
#   cmake -DPROGRAM=vuvo-screenshots -DOUTPUT=FOLDER -P SteadyScreenshots.cmake
foreach(variable IN ITEMS PROGRAM OUTPUT)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "SteadyScreenshots.cmake needs -D${variable}=...")
    endif()
endforeach()

file(REMOVE_RECURSE "${OUTPUT}")
foreach(run IN ITEMS first second)
    execute_process(COMMAND "${PROGRAM}" "${OUTPUT}/${run}"
        RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "The ${run} run of ${PROGRAM} failed (${result}):\n${errors}")
    endif()
endforeach()

file(GLOB pictures RELATIVE "${OUTPUT}/first" "${OUTPUT}/first/*.png")
list(LENGTH pictures count)
if(count EQUAL 0)
    message(FATAL_ERROR "The program wrote no pictures into ${OUTPUT}/first.")
endif()
set(differing "")
foreach(picture IN LISTS pictures)
    if(NOT EXISTS "${OUTPUT}/second/${picture}")
        list(APPEND differing "${picture} (only in the first run)")
        continue()
    endif()
    file(SHA256 "${OUTPUT}/first/${picture}" first)
    file(SHA256 "${OUTPUT}/second/${picture}" second)
    if(NOT first STREQUAL second)
        list(APPEND differing "${picture}")
    endif()
endforeach()
if(differing)
    list(JOIN differing "\n  " listed)
    message(FATAL_ERROR "These pictures differ between two runs:\n  ${listed}")
endif()
message(STATUS "${count} pictures, the same in both runs.")
file(REMOVE_RECURSE "${OUTPUT}")
