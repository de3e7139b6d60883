# Writes a help2man include file whose COMMANDS section holds the --help text
# of each of PROGRAM's subcommands (SUBCOMMANDS, a ;-list) and whose FILES
# section is copied from FILES_SECTION.
# cmake -DPROGRAM=... -DSUBCOMMANDS=... -DFILES_SECTION=... -DOUTPUT=... -P SubcommandHelp.cmake
set(text "[COMMANDS]\n")
foreach(sub ${SUBCOMMANDS})
  execute_process(COMMAND ${PROGRAM} ${sub} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${sub} --help failed: ${status}")
  endif()
  get_filename_component(name ${PROGRAM} NAME)
  string(REPLACE "${PROGRAM}" "${name}" help "${help}")
  # roff: a backslash is \e, and a line may not begin with a control character.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND text ".SS \"${sub}\"\n.nf\n${help}.fi\n")
endforeach()
file(READ ${FILES_SECTION} files)
string(APPEND text "${files}")
file(WRITE ${OUTPUT} "${text}")
