# Writes the help2man include file: every command's own help, so the page says what --help says
# for each command, then the page's own sections (man_sections.h2m) with the FILES section built
# from the compiled-in paths. Run as: cmake -DTOOL=... -DOUTPUT=... -DSECTIONS=... -DPATHS=... -P
# this file
execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE main_help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TOOL} --help failed")
endif()
string(REGEX REPLACE "\n   +" " " main_help "${main_help}")
string(REGEX REPLACE ".*\nSubcommands:\n" "" command_lines "${main_help}")
string(REGEX REPLACE "\n\n.*" "" command_lines "${command_lines}")
string(REGEX MATCHALL "\n?  [a-z-]+ " commands "\n${command_lines}")

function(roff_text text out)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(page "[COMMANDS]\n")
foreach(command IN LISTS commands)
  string(STRIP "${command}" command)
  execute_process(COMMAND ${TOOL} ${command} --help OUTPUT_VARIABLE help)
  # The footer (levels, exit status) ends every help text; the page has its own sections for it.
  string(REGEX REPLACE "\n\n[^\n]*LEVEL is .*" "\n" help "${help}")
  # The help is wrapped at 80 columns: an option's continuation lines are indented past its name,
  # and man wraps again anyway, so each item is put back on one line.
  string(REGEX REPLACE "\n   +" " " help "${help}")
  string(REPLACE ";" "\\;" help "${help}")
  string(REPLACE "\n" ";" lines "${help}")
  string(APPEND page ".SS ${command}\n")
  set(in_paragraph FALSE)
  foreach(line IN LISTS lines)
    # An option or positional and what it does: a tagged paragraph that man wraps.
    set(name "")
    if(line MATCHES "^  ([^ ].*[^ ]) +  ([^ ].*)$")
      set(name "${CMAKE_MATCH_1}")
      set(what "${CMAKE_MATCH_2}")
    endif()
    if(NOT name STREQUAL "")
      roff_text("${name}" name)
      roff_text("${what}" what)
      string(APPEND page ".TP\n.B ${name}\n${what}\n")
    elseif(line MATCHES "^Usage: (.*)$")
      roff_text("${CMAKE_MATCH_1}" usage)
      string(APPEND page ".PP\n.B ${usage}\n")
    elseif(line MATCHES "^(Positionals|Options):$")
      continue()
    elseif(NOT line STREQUAL "")
      roff_text("${line}" text)
      if(in_paragraph)
        string(APPEND page "${text}\n")
      else()
        string(APPEND page ".PP\n${text}\n")
      endif()
      set(in_paragraph TRUE)
      continue()
    endif()
    set(in_paragraph FALSE)
  endforeach()
endforeach()

# FILES: every compiled-in path, with what the framework does with it. A role names a constant of
# paths.hpp, or CONSTANT+NAME for the file NAME in that directory.
file(READ ${PATHS} paths_header)
set(path_roles
  "DATASTORE_PATH=the data store: the default level and each joined service's entry (read, and written by set\\-default, set, join, leave and regen)"
  "DATASTORE_DIR+reload-state.json=each service's last reload (time, outcome, the reloader run and the SHA\\-256 of the rendered file it found), mode 0644, written atomically by reload and apply, read by check and apply"
  "DATASTORE_DIR+.datastore.lock=the writers' lock, mode 0600, made when missing: writers hold it alone and render and apply share it, and a writer that cannot take it within 30 seconds fails"
  "SERVICES_DIR=one descriptor file NAME.conf per joined service (written by join, removed by leave, read by render, regen, status and check)"
  "CONFIG_DIR=one rendered configuration file NAME.conf per service with a template (written by render and apply, removed by leave, compared by check)"
  "SYSTEM_RELOADER_DIR=reloaders the system installs, each run by reload and apply before the local ones"
  "LOCAL_RELOADER_DIR=one reloader link NAME.conf per joined service with a reloader (made by join, removed by leave, run by reload and apply)"
  "DHPARAM_DIR=dh2048.pem and dh1024.pem, the DH parameters of the intermediate and old levels (read)")
set(files_text "")
foreach(role IN LISTS path_roles)
  string(REGEX MATCH "^([A-Z_]+)(\\+([^=]*))?=(.*)$" _ "${role}")
  set(constant "${CMAKE_MATCH_1}")
  set(file_name "${CMAKE_MATCH_3}")
  set(what "${CMAKE_MATCH_4}")
  string(REGEX MATCH "${constant}\\[\\] =[ \n]*\"([^\"]*)\"" _ "${paths_header}")
  if(NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "${constant} not found in ${PATHS}")
  endif()
  roff_text("${CMAKE_MATCH_1}${file_name}" path)
  string(APPEND files_text ".TP\n.I ${path}\n${what}\n")
endforeach()
string(APPEND files_text ".TP\nthe templates that services name\nread by render and apply, with their partials from the same directory; never written\n")
file(READ ${SECTIONS} sections)
string(REPLACE "@FILES@\n" "${files_text}" sections "${sections}")
string(APPEND page "${sections}")
file(WRITE ${OUTPUT} "${page}")
