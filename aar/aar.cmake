# The Android archives (AARs) that an app takes in, from device builds of libqorv-jni.so and the
# host classes; built when QORV_AAR_DEVICE_LIBRARY names the release library
# (scripts/android-build.sh does so). In QORV_AAR_OUTPUT_DIR:
#   NAME.aar                        classes.jar, jni/arm64-v8a/libqorv-jni.so stripped of debug
#                                   sections, AndroidManifest.xml, proguard.txt (consumer keep
#                                   rules), R.txt (empty); the library of QORV_AAR_DEVICE_LIBRARY,
#                                   built with its log floor at INFO
#   NAME-debug-logs-DO-NOT-SHIP.aar the same around QORV_AAR_DEBUG_DEVICE_LIBRARY, a build that
#                                   keeps every log line, when that is set
#   unstripped/NAME[-debug...]/arm64-v8a/libqorv-jni.so   each library as built, to symbolise
#                                   crashes with
# NAME is QORV_AAR_NAME.
set(QORV_AAR_DEVICE_LIBRARY "" CACHE FILEPATH
    "The device build's libqorv-jni.so with its log floor at INFO, for the release AAR")
set(QORV_AAR_DEBUG_DEVICE_LIBRARY "" CACHE FILEPATH
    "A device build's libqorv-jni.so with every log line, for the debug AAR (optional)")
set(QORV_AAR_NAME qorv-jni CACHE STRING "File name of the release AAR, without .aar")
set(QORV_AAR_OUTPUT_DIR ${CMAKE_BINARY_DIR}/aar CACHE PATH "Folder the AARs are packed in")
if(NOT QORV_AAR_DEVICE_LIBRARY)
  return()
endif()

# The add_jar targets whose classes make up classes.jar; each is compiled with --release 8.
set(QORV_AAR_JARS qorv_card qorv_provider)

find_program(QORV_AAR_STRIP NAMES llvm-strip aarch64-linux-gnu-strip REQUIRED)
set(aar_work ${CMAKE_BINARY_DIR}/aar-work)
set(aar_jar_files)
foreach(jar IN LISTS QORV_AAR_JARS)
  list(APPEND aar_jar_files $<TARGET_PROPERTY:${jar},JAR_FILE>)
endforeach()
string(JOIN "|" aar_jars ${aar_jar_files})  # one argument of the command below

# classes.jar, the same in every AAR.
add_custom_command(
  OUTPUT ${aar_work}/classes.jar
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${aar_work}/classes
  COMMAND ${CMAKE_COMMAND} -E make_directory ${aar_work}/classes
  COMMAND ${CMAKE_COMMAND} -D CLASSES=${aar_work}/classes -D JARS=${aar_jars}
          -D JAR=${Java_JAR_EXECUTABLE} -P ${CMAKE_CURRENT_LIST_DIR}/merge_jars.cmake
  COMMAND ${Java_JAR_EXECUTABLE} --create --file ${aar_work}/classes.jar -C ${aar_work}/classes .
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${aar_work}/classes
  # The jars' targets order the build; their files make a changed class merge again.
  DEPENDS ${QORV_AAR_JARS} ${aar_jar_files} ${CMAKE_CURRENT_LIST_DIR}/merge_jars.cmake
  COMMENT "Merging the AAR's classes.jar"
  VERBATIM)

set(aar_files)
# Packs NAME.aar around LIBRARY.
function(qorv_pack_aar name library)
  set(stage ${aar_work}/${name})
  set(unstripped ${QORV_AAR_OUTPUT_DIR}/unstripped/${name}/arm64-v8a)
  add_custom_command(
    OUTPUT ${QORV_AAR_OUTPUT_DIR}/${name}.aar ${unstripped}/libqorv-jni.so
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/jni/arm64-v8a ${unstripped}
    COMMAND ${CMAKE_COMMAND} -E copy ${aar_work}/classes.jar ${stage}/
    COMMAND ${CMAKE_COMMAND} -E copy ${library} ${unstripped}/
    COMMAND ${QORV_AAR_STRIP} --strip-debug -o ${stage}/jni/arm64-v8a/libqorv-jni.so ${library}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/AndroidManifest.xml
            ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/proguard.txt ${stage}/
    COMMAND ${CMAKE_COMMAND} -E touch ${stage}/R.txt
    COMMAND ${Java_JAR_EXECUTABLE} --create --no-manifest
            --file ${QORV_AAR_OUTPUT_DIR}/${name}.aar -C ${stage} .
    DEPENDS ${aar_work}/classes.jar ${library}
            ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/AndroidManifest.xml
            ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/proguard.txt
    COMMENT "Packing ${name}.aar"
    VERBATIM)
  set(aar_files ${aar_files} ${QORV_AAR_OUTPUT_DIR}/${name}.aar PARENT_SCOPE)
endfunction()

qorv_pack_aar(${QORV_AAR_NAME} ${QORV_AAR_DEVICE_LIBRARY})
if(QORV_AAR_DEBUG_DEVICE_LIBRARY)
  qorv_pack_aar(${QORV_AAR_NAME}-debug-logs-DO-NOT-SHIP ${QORV_AAR_DEBUG_DEVICE_LIBRARY})
endif()
add_custom_target(aar DEPENDS ${aar_files})
