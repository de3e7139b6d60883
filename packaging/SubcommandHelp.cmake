# Writes a help2man include file: a COMMANDS section with the --help text of
# each of PROGRAM's subcommands (SUBCOMMANDS, a ;-list, may be empty), then
# the sections of FILES_SECTION.
# cmake -DPROGRAM=... -DSUBCOMMANDS=... -DFILES_SECTION=... -DOUTPUT=... -P SubcommandHelp.cmake
set(text "")
if(SUBCOMMANDS)
  set(text "[COMMANDS]\n")
endif()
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
