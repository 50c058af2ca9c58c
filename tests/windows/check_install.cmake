# Installs the Windows build into a scratch prefix, checks the layout, and
# builds and runs (under Wine) a C99 program against the installed header
# and import library, with the installed DLL beside it.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()
foreach(f include/VantroDll.h include/VantroDev.h bin/VantroDll_1_X_X.dll bin/VantroDev.dll lib/VantroDll_1_X_X.lib
          lib/VantroDll_1_X_X.def lib/VantroDev.def
          lib/cmake/VantroDll/VantroDllConfig.cmake lib/pkgconfig/VantroDll.pc)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(GLOB_RECURSE stray RELATIVE ${prefix} ${prefix}/*.exe ${prefix}/*FTD2XX*)
if(stray)
  message(FATAL_ERROR "installed, but not part of the library: ${stray}")
endif()

file(COPY ${prefix}/bin/VantroDll_1_X_X.dll ${prefix}/bin/VantroDev.dll DESTINATION ${WORK_DIR})
execute_process(COMMAND ${C_COMPILER} -std=c99 -Wall -Wextra -Werror -I${prefix}/include ${SRC_DIR}/consumer.c
                        ${prefix}/lib/VantroDll_1_X_X.lib -o ${WORK_DIR}/consumer.exe
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer does not build: ${err}")
endif()
execute_process(COMMAND ${WINE_RUN} ${WORK_DIR}/consumer.exe RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "consumer ok")
  message(FATAL_ERROR "consumer failed (${rc}): ${out}")
endif()
