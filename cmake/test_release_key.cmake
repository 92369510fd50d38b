# Makes the release keys of the signature tests: two fresh private keys at
# KEY and KEY2 (never kept in the source tree) and HEADER, which compiles
# their public halves into the test launcher as its trusted keys, the list
# KESTRILO_TRUSTED_KEYS takes, so that the tests also sign with the second
# key as a publisher does while one key replaces another.
#   cmake [-DRUN=<command,to,run,it,under>] -DRELEASE=<kestrilo-release> -DKEY=<file> -DKEY2=<file>
#         -DHEADER=<file> -P test_release_key.cmake
string(REPLACE "," ";" run "${RUN}")
set(publics "")
foreach(key ${KEY} ${KEY2})
  file(REMOVE ${key})
  execute_process(COMMAND ${run} ${RELEASE} keygen ${key} OUTPUT_VARIABLE public RESULT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "kestrilo-release keygen failed: ${status}")
  endif()
  list(APPEND publics ${public})
endforeach()
# Joined as the build joins a list given to KESTRILO_TRUSTED_KEYS.
string(REPLACE ";" "," publics "${publics}")
file(WRITE ${HEADER} "#define KESTRILO_TRUSTED_KEYS \"${publics}\"\n")
