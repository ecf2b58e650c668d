# Writes a man page from a program's --help (and each of its SUBCOMMANDS' --help, as a section of
# its own), so that the page never says other than the program: cmake -P man_page.cmake with
# HELP2MAN, PROGRAM, NAME (the one-line description), VERSION, OUT and SUBCOMMANDS (comma-separated, may be empty).
string(REPLACE "," ";" SUBCOMMANDS "${SUBCOMMANDS}")
get_filename_component(_name "${PROGRAM}" NAME)
set(_include "${OUT}.include")
set(_include_arg "")
if(SUBCOMMANDS)
  set(_include_arg "--include=${_include}")
  file(WRITE "${_include}" "[SUBCOMMANDS]\n")
  foreach(_sub IN LISTS SUBCOMMANDS)
    execute_process(COMMAND "${PROGRAM}" ${_sub} --help OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "${_name} ${_sub} --help failed (${_rc}): ${_err}")
    endif()
    # roff: a backslash is written \e, and a line may not start with a control character.
    string(REPLACE "\\" "\\e" _out "${_out}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" _out "${_out}")
    file(APPEND "${_include}" ".SS \"${_name} ${_sub}\"\n.nf\n${_out}\n.fi\n")
  endforeach()
endif()
execute_process(COMMAND "${HELP2MAN}" --no-info --no-discard-stderr "--version-string=${VERSION}" "--name=${NAME}"
                        ${_include_arg} "--output=${OUT}" "${PROGRAM}"
                RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "help2man ${_name}: ${_err}")
endif()
