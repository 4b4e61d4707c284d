# The Android archive (AAR) that an app takes in, from the device build's libqorv-jni.so and
# the host classes; built when QORV_AAR_DEVICE_LIBRARY names that library
# (scripts/test-android.sh does so):
#   aar/qorv-jni.aar                          classes.jar, jni/arm64-v8a/libqorv-jni.so
#                                             stripped of debug sections, AndroidManifest.xml,
#                                             proguard.txt (consumer keep rules), R.txt (empty)
#   aar/unstripped/arm64-v8a/libqorv-jni.so   the library as built, to symbolise crashes with
set(QORV_AAR_DEVICE_LIBRARY "" CACHE FILEPATH "The device build's libqorv-jni.so, for the AAR")
if(NOT QORV_AAR_DEVICE_LIBRARY)
  return()
endif()

# The add_jar targets whose classes make up classes.jar; each is compiled with --release 8.
set(QORV_AAR_JARS qorv_card qorv_provider)

find_program(QORV_AAR_STRIP NAMES llvm-strip aarch64-linux-gnu-strip REQUIRED)
set(aar_out ${CMAKE_BINARY_DIR}/aar)
set(aar_stage ${aar_out}/contents)
set(aar_jars)
foreach(jar IN LISTS QORV_AAR_JARS)
  list(APPEND aar_jars $<TARGET_PROPERTY:${jar},JAR_FILE>)
endforeach()
string(JOIN "|" aar_jars ${aar_jars})  # one argument of the command below
add_custom_command(
  OUTPUT ${aar_out}/qorv-jni.aar ${aar_out}/unstripped/arm64-v8a/libqorv-jni.so
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${aar_stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${aar_stage}/classes ${aar_stage}/jni/arm64-v8a
          ${aar_out}/unstripped/arm64-v8a
  COMMAND ${CMAKE_COMMAND} -D CLASSES=${aar_stage}/classes -D JARS=${aar_jars}
          -D JAR=${Java_JAR_EXECUTABLE} -P ${CMAKE_CURRENT_LIST_DIR}/merge_jars.cmake
  COMMAND ${Java_JAR_EXECUTABLE} --create --file ${aar_stage}/classes.jar -C ${aar_stage}/classes .
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${aar_stage}/classes
  COMMAND ${CMAKE_COMMAND} -E copy ${QORV_AAR_DEVICE_LIBRARY} ${aar_out}/unstripped/arm64-v8a/
  COMMAND ${QORV_AAR_STRIP} --strip-debug -o ${aar_stage}/jni/arm64-v8a/libqorv-jni.so
          ${QORV_AAR_DEVICE_LIBRARY}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_LIST_DIR}/AndroidManifest.xml
          ${CMAKE_CURRENT_LIST_DIR}/proguard.txt ${aar_stage}/
  COMMAND ${CMAKE_COMMAND} -E touch ${aar_stage}/R.txt
  COMMAND ${Java_JAR_EXECUTABLE} --create --no-manifest --file ${aar_out}/qorv-jni.aar
          -C ${aar_stage} .
  DEPENDS ${QORV_AAR_JARS} ${QORV_AAR_DEVICE_LIBRARY} ${CMAKE_CURRENT_LIST_DIR}/AndroidManifest.xml
          ${CMAKE_CURRENT_LIST_DIR}/proguard.txt ${CMAKE_CURRENT_LIST_DIR}/merge_jars.cmake
  COMMENT "Packing qorv-jni.aar"
  VERBATIM)
add_custom_target(aar DEPENDS ${aar_out}/qorv-jni.aar)
