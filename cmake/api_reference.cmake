# The C API reference: a man page per exported function and VantroDll(3),
# generated from the contract comments of include/VantroDll.h
# (cmake/api_man.py), installed with the development files.
find_package(Python3 COMPONENTS Interpreter QUIET)
if(NOT Python3_Interpreter_FOUND)
  message(STATUS "No Python 3: the API reference (man3) is not built")
  return()
endif()
file(READ ${PROJECT_SOURCE_DIR}/cmake/exports.map vantro_exports)
string(REGEX MATCH "global:(.*)local:" vantro_exports "${vantro_exports}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" vantro_exports "${CMAKE_MATCH_1}")
set(vantro_man3_dir ${CMAKE_BINARY_DIR}/man3)
set(vantro_man3_pages "")
foreach(page IN LISTS vantro_exports ITEMS VantroDll)
  list(APPEND vantro_man3_pages ${vantro_man3_dir}/${page}.3.gz)
  list(APPEND vantro_man3_sources ${vantro_man3_dir}/${page}.3)
endforeach()
add_custom_command(OUTPUT ${vantro_man3_pages} ${vantro_man3_sources}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/api_man.py ${PROJECT_SOURCE_DIR}/include/VantroDll.h
          ${PROJECT_SOURCE_DIR}/cmake/exports.map ${vantro_man3_dir} ${PROJECT_VERSION}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/api_man.py ${PROJECT_SOURCE_DIR}/include/VantroDll.h
          ${PROJECT_SOURCE_DIR}/cmake/exports.map
  VERBATIM)
add_custom_target(vantro-api-man ALL DEPENDS ${vantro_man3_pages})
install(FILES ${vantro_man3_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
