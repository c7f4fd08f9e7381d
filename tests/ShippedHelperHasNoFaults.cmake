# The helper the programs run reads a file that would make the tests' helper
# abort, crash or hang as any other damaged picture: it has no test faults,
# whatever else the build has. Run by CTest with -DBATCH=<sorvane-batch>
# -DSCRATCH=<folder>.
file(MAKE_DIRECTORY ${SCRATCH})
foreach(how abort segv hang)
  set(picture ${SCRATCH}/fault-${how}.png)
  file(WRITE ${picture} "SORVANE TEST FAULT ${how}\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=SORVANE_FORMAT_HELPER --unset=SORVANE_FORMATS_IN_PROCESS
            SORVANE_FORMAT_TIME_LIMIT=5 ${BATCH} ${picture} ${SCRATCH}/out.bmp
    RESULT_VARIABLE status ERROR_VARIABLE said OUTPUT_QUIET TIMEOUT 60)
  if(NOT status EQUAL 1 OR said MATCHES "decoder" OR NOT said MATCHES "fault-${how}.png")
    message(FATAL_ERROR "the helper the programs run acts on a test fault (${how}): status ${status}: ${said}")
  endif()
endforeach()
