# SORVANE_FORMAT_HELPER names the helper program: a relative path is refused
# and a missing one is a load error, never the codecs run in the program
# instead. Run by CTest with -DBATCH=<sorvane-batch> -DSCRATCH=<folder>.
file(MAKE_DIRECTORY ${SCRATCH})
set(picture ${SCRATCH}/picture.png)
file(WRITE ${picture} "not a picture\n")
foreach(case "relative|lib/sorvane-formats-helper|must be an absolute path"
             "missing|${SCRATCH}/gone/sorvane-formats-helper|named by SORVANE_FORMAT_HELPER does not exist")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 what)
  list(GET parts 1 helper)
  list(GET parts 2 says)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=SORVANE_FORMATS_IN_PROCESS SORVANE_FORMAT_HELPER=${helper}
            ${BATCH} ${picture} ${SCRATCH}/out.bmp
    RESULT_VARIABLE status ERROR_VARIABLE said OUTPUT_QUIET TIMEOUT 60)
  string(FIND "${said}" "${says}" at)
  if(status EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "a ${what} SORVANE_FORMAT_HELPER: status ${status}, expected \"${says}\": ${said}")
  endif()
endforeach()
