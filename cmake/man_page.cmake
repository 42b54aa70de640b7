# Writes one gzip-compressed manual page from a program's --help (help2man), without a timestamp
# in the gzip header. Run as: cmake -DHELP2MAN= -DGZIP= -DPROGRAM= -DNAME= -DVERSION= -DOUT= -P
execute_process(
  COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1 --version-string=${VERSION}
          --name=${NAME} ${PROGRAM}
  COMMAND ${GZIP} -9 -n
  OUTPUT_FILE ${OUT}
  RESULTS_VARIABLE results)
foreach(result IN LISTS results)
  if(NOT result EQUAL 0)
    file(REMOVE ${OUT})
    message(FATAL_ERROR "help2man ${PROGRAM} failed: ${results}")
  endif()
endforeach()
