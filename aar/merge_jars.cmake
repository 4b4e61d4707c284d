# Unpacks every jar of JARS (separated by |) into the folder CLASSES (cmake -P), for one
# classes.jar; the jars' own manifests are left out, their service files kept.
string(REPLACE "|" ";" JARS "${JARS}")
foreach(jar IN LISTS JARS)
  execute_process(COMMAND ${JAR} --extract --file ${jar} WORKING_DIRECTORY ${CLASSES}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(REMOVE ${CLASSES}/META-INF/MANIFEST.MF)
