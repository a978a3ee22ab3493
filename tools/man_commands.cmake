# Writes the help2man include file that adds every command's own help to the manual page, so the
# page says what --help says for each command. Run as: cmake -DTOOL=... -DOUTPUT=... -P this file
execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE main_help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TOOL} --help failed")
endif()
string(REGEX REPLACE ".*\nSubcommands:\n" "" command_lines "${main_help}")
string(REGEX REPLACE "\n\n.*" "" command_lines "${command_lines}")
string(REGEX MATCHALL "\n?  [a-z-]+ " commands "\n${command_lines}")

set(page "[COMMANDS]\n")
foreach(command IN LISTS commands)
  string(STRIP "${command}" command)
  execute_process(COMMAND ${TOOL} ${command} --help OUTPUT_VARIABLE help)
  # The footer (levels, exit status) is the last paragraph of every help text; the page has it once.
  string(REGEX REPLACE "\n\n[^\n]*LEVEL is .*" "\n" help "${help}")
  string(REPLACE "\\" "\\\\" help "${help}")
  string(REGEX REPLACE "\n\\." "\n\\\\&." help "${help}")
  string(APPEND page ".SS ${command}\n.nf\n${help}.fi\n")
endforeach()
file(WRITE ${OUTPUT} "${page}")
