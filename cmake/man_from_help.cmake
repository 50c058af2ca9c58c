# Writes a man page (roff) from a tool's own --help output, so the page can
# never drift from the program. Run with cmake -P:
#   -DTOOL=path -DNAME=vantro-hub -DSUMMARY="..." -DVERSION=1.0.0
#   -DSUBCOMMANDS="a,b,watch data" -DOUT=file
function(help out)
  execute_process(COMMAND ${TOOL} ${ARGN} --help RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${ARGN} --help failed (${rc}): ${err}")
  endif()
  # Roff: a backslash is \e; a line may not start with a control character.
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(TOUPPER "${NAME}" upper)
help(main)
set(page ".TH ${upper} 1 \"\" \"${NAME} ${VERSION}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\n${NAME} \\- ${SUMMARY}\n")
string(APPEND page ".SH DESCRIPTION\n.nf\n${main}.fi\n")
if(SUBCOMMANDS)
  string(REPLACE "," ";" SUBCOMMANDS "${SUBCOMMANDS}")
  string(APPEND page ".SH COMMANDS\n")
  foreach(sub IN LISTS SUBCOMMANDS)
    separate_arguments(words UNIX_COMMAND "${sub}")
    help(text ${words})
    string(APPEND page ".SS ${sub}\n.nf\n${text}.fi\n")
  endforeach()
endif()
string(APPEND page ".SH SEE ALSO\nvantro-hub(1), vantro-hubsim(1)\n")
file(WRITE ${OUT} "${page}")
