# Fails when the static platform library defines any of the library's
# exported C functions.
execute_process(COMMAND ${NM} --defined-only -g ${LIB} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[ \t][A-Za-z] (Ei[A-Z][A-Za-z]*|PCom[A-Z][A-Za-z]*|Hub[A-Z][A-Za-z]*|VerParse|VerIsCompat|WsnGetApiVer)\n"
       found "${symbols}")
if(found)
  message(FATAL_ERROR "exported functions in ${LIB}: ${found}")
endif()
string(FIND "${symbols}" "FT_CreateDeviceInfoList" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the D2XX calls are missing from ${LIB}")
endif()
