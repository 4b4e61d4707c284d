# The Android archives (AARs) that an app takes in, from device builds of libqorv-jni.so and the
# host classes; built when QORV_AAR_DEVICE_LIBRARY names the release library
# (scripts/android-build.sh does so). In QORV_AAR_OUTPUT_DIR, with NAME QORV_AAR_NAME and
# VERSION QORV_AAR_VERSION:
#   NAME-VERSION.aar                classes.jar, jni/arm64-v8a/libqorv-jni.so stripped of debug
#                                   sections, AndroidManifest.xml (with VERSION), proguard.txt
#                                   (consumer keep rules), R.txt (empty); the library of
#                                   QORV_AAR_DEVICE_LIBRARY, built with its log floor at INFO
#   NAME-VERSION-debug-logs-DO-NOT-SHIP.aar   the same around QORV_AAR_DEBUG_DEVICE_LIBRARY, a
#                                   build that keeps every log line, when that is set
#   unstripped/NAME-VERSION[-debug...]/arm64-v8a/libqorv-jni.so   each library as built, to
#                                   symbolise crashes with
#   maven/                          the release AAR published as QORV_AAR_GROUP:NAME:VERSION in
#                                   a Maven repository's layout, with its POM and checksums
# With QORV_AAR_STANDIN (the stand-in toolchain's glibc libraries) VERSION says so, and each
# AAR holds STANDIN-GLIBC-TEST-ONLY.txt, which says what it is.
set(QORV_AAR_DEVICE_LIBRARY "" CACHE FILEPATH
    "The device build's libqorv-jni.so with its log floor at INFO, for the release AAR")
set(QORV_AAR_DEBUG_DEVICE_LIBRARY "" CACHE FILEPATH
    "A device build's libqorv-jni.so with every log line, for the debug AAR (optional)")
set(QORV_AAR_GROUP org.qorv CACHE STRING "Maven group of the published AAR")
set(QORV_AAR_NAME qorv-jni CACHE STRING "Maven artifact of the published AAR, and its file name")
set(QORV_AAR_OUTPUT_DIR ${CMAKE_BINARY_DIR}/aar CACHE PATH "Folder the AARs are packed in")
option(QORV_AAR_STANDIN
       "The libraries are the stand-in toolchain's (glibc): mark the AARs as test artefacts" OFF)
if(NOT QORV_AAR_DEVICE_LIBRARY)
  return()
endif()

set(aar_version ${PROJECT_VERSION})
if(QORV_AAR_STANDIN)
  string(APPEND aar_version -standin-glibc-TEST-ONLY)
endif()
set(QORV_AAR_VERSION ${aar_version} CACHE INTERNAL
    "The AARs' version: in their manifest, their file names and the Maven publication")
set(aar_base ${QORV_AAR_NAME}-${QORV_AAR_VERSION})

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

configure_file(${CMAKE_CURRENT_LIST_DIR}/AndroidManifest.xml.in ${aar_work}/AndroidManifest.xml
               @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/pom.xml.in ${aar_work}/${aar_base}.pom @ONLY)
set(aar_extra_files)
if(QORV_AAR_STANDIN)
  set(aar_extra_files ${CMAKE_CURRENT_LIST_DIR}/STANDIN-GLIBC-TEST-ONLY.txt)
endif()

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
    COMMAND ${CMAKE_COMMAND} -E copy ${aar_work}/AndroidManifest.xml
            ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/proguard.txt ${aar_extra_files} ${stage}/
    COMMAND ${CMAKE_COMMAND} -E touch ${stage}/R.txt
    COMMAND ${Java_JAR_EXECUTABLE} --create --no-manifest
            --file ${QORV_AAR_OUTPUT_DIR}/${name}.aar -C ${stage} .
    DEPENDS ${aar_work}/classes.jar ${library} ${aar_work}/AndroidManifest.xml
            ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/proguard.txt ${aar_extra_files}
    COMMENT "Packing ${name}.aar"
    VERBATIM)
  set(aar_files ${aar_files} ${QORV_AAR_OUTPUT_DIR}/${name}.aar PARENT_SCOPE)
endfunction()

qorv_pack_aar(${aar_base} ${QORV_AAR_DEVICE_LIBRARY})
if(QORV_AAR_DEBUG_DEVICE_LIBRARY)
  qorv_pack_aar(${aar_base}-debug-logs-DO-NOT-SHIP ${QORV_AAR_DEBUG_DEVICE_LIBRARY})
endif()

# The release AAR in a Maven repository's layout: GROUP/NAME/VERSION/NAME-VERSION.{aar,pom}.
string(REPLACE "." "/" group_path ${QORV_AAR_GROUP})
set(maven_dir ${QORV_AAR_OUTPUT_DIR}/maven)
set(maven_version_dir ${maven_dir}/${group_path}/${QORV_AAR_NAME}/${QORV_AAR_VERSION})
add_custom_command(
  OUTPUT ${maven_version_dir}/${aar_base}.aar ${maven_version_dir}/${aar_base}.pom
  COMMAND ${CMAKE_COMMAND} -D REPOSITORY=${maven_dir} -D GROUP=${QORV_AAR_GROUP}
          -D ARTIFACT=${QORV_AAR_NAME} -D VERSION=${QORV_AAR_VERSION}
          -D AAR=${QORV_AAR_OUTPUT_DIR}/${aar_base}.aar -D POM=${aar_work}/${aar_base}.pom
          -P ${CMAKE_CURRENT_LIST_DIR}/maven_publish.cmake
  DEPENDS ${QORV_AAR_OUTPUT_DIR}/${aar_base}.aar ${aar_work}/${aar_base}.pom
          ${CMAKE_CURRENT_LIST_DIR}/maven_publish.cmake
  COMMENT "Publishing ${aar_base}.aar to ${maven_dir}"
  VERBATIM)
add_custom_target(aar DEPENDS ${aar_files} ${maven_version_dir}/${aar_base}.pom)
