# cmake -DWORK_DIR=<empty folder> -P settings_key_test.cmake
# A generated key changed with every new build tree and had the wrong form, so a rebuild could
# not read the user's settings. Builds from clean trees now share one key of the right form, and
# a supplied key of another form is refused.
include(${CMAKE_CURRENT_LIST_DIR}/../SettingsKey.cmake)

file(REMOVE_RECURSE "${WORK_DIR}")
set(_file "${WORK_DIR}/config/brenvik-build/settings-key")

brenvik_settings_key(first error "" "${_file}")
if(NOT error STREQUAL "" OR NOT first MATCHES "^[0-9a-f]+-[0-9a-f]+-[0-9a-f]+-[0-9a-f]+-[0-9a-f]+$")
  message(FATAL_ERROR "generated key '${first}' (${error})")
endif()
string(LENGTH "${first}" length)
string(REGEX MATCHALL "[0-9a-f]+" groups "${first}")
set(lengths "")
foreach(group IN LISTS groups)
  string(LENGTH "${group}" n)
  list(APPEND lengths ${n})
endforeach()
if(NOT length EQUAL 32 OR NOT lengths STREQUAL "8;4;4;4;8")
  message(FATAL_ERROR "generated key '${first}' has groups ${lengths}")
endif()
execute_process(COMMAND stat -c %a "${_file}" OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT mode STREQUAL "600")
  message(FATAL_ERROR "the kept key has mode ${mode}")
endif()

# A second build tree, as after a clean rebuild or a reinstall.
brenvik_settings_key(second error "" "${_file}")
if(NOT second STREQUAL first)
  message(FATAL_ERROR "a later build got another key: '${second}' after '${first}'")
endif()

set(good "0123abcd-4567-89ef-0a1b-2c3d4e5f")
brenvik_settings_key(supplied error "${good}" "${_file}")
if(NOT supplied STREQUAL good)
  message(FATAL_ERROR "a supplied key was not used: '${supplied}' (${error})")
endif()

foreach(bad "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef" "0123ABCD-4567-89ef-0a1b-2c3d4e5f" "0123abcd-4567-89ef-0a1b2c3d4e5f0"
            "0123abcd-4567-89ef-0a1b-2c3d4e5" "0123abcd-4567-89ef-0a1b-2c3d4e5f0" "0123abcg-4567-89ef-0a1b-2c3d4e5f")
  brenvik_settings_key(refused error "${bad}" "${_file}")
  if(NOT refused STREQUAL "" OR error STREQUAL "")
    message(FATAL_ERROR "the key '${bad}' was accepted")
  endif()
endforeach()

# A kept file of another form is refused, not silently replaced by a new key.
file(WRITE "${_file}" "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef\n")
brenvik_settings_key(damaged error "" "${_file}")
if(NOT damaged STREQUAL "" OR error STREQUAL "")
  message(FATAL_ERROR "a kept key of the wrong form was used")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
