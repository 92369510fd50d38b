# Makes the release key of the signature tests: a fresh private key at KEY
# (never kept in the source tree) and HEADER, which compiles its public half
# into the test launcher as its one trusted key.
#   cmake [-DRUN=<command,to,run,it,under>] -DRELEASE=<kestrilo-release> -DKEY=<file> -DHEADER=<file>
#         -P test_release_key.cmake
file(REMOVE ${KEY})
string(REPLACE "," ";" run "${RUN}")
execute_process(COMMAND ${run} ${RELEASE} keygen ${KEY} OUTPUT_VARIABLE public RESULT_VARIABLE status
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "kestrilo-release keygen failed: ${status}")
endif()
file(WRITE ${HEADER} "#define KESTRILO_TRUSTED_KEYS \"${public}\"\n")
