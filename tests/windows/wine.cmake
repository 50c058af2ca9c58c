# Windows programs of this build run under Wine, in a prefix of the build's
# own (never the user's ~/.wine), through windows/wine-run.sh.
find_program(VANTRO_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
find_program(VANTRO_WINE NAMES wine64 wine)
find_program(VANTRO_WINESERVER NAMES wineserver wineserver64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(VANTRO_WINESERVER NAMES wineserver wineserver64)
set(VANTRO_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix of the Windows tests")
set(VANTRO_TEST_BIN ${CMAKE_BINARY_DIR}/bin)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                WORLD_EXECUTE)
if(NOT VANTRO_WINE)
  message(WARNING "Wine not found: the Windows tests will not run (scripts/windows-test.sh installs it)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
