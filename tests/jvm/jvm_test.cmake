# The means of every JVM test, the JNI smoke test included: qorv_add_jvm_support, which
# defines the double's build of libqorv-jni.so and the support classes, and qorv_add_jvm_test.
# Including this file defines no target. A cross build runs its JVM tests in a JVM of its
# target under the emulator.
find_package(Java 17 REQUIRED COMPONENTS Runtime Development)
find_file(QORV_JUNIT_CONSOLE junit-platform-console-standalone.jar PATHS /usr/share/java
          REQUIRED)
# What javac is given for every jar of the tests.
set(QORV_TEST_JAVAC_OPTIONS -encoding UTF-8)
set(QORV_JVM_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

set(QORV_TARGET_JAVA "" CACHE FILEPATH
    "java launcher of a JVM for the target, for the JVM tests of a cross build")
if(CMAKE_CROSSCOMPILING)
  # Under emulation the JVM starts in about half the time with only its first JIT tier.
  set(QORV_JVM_ARGS --emulator ${CMAKE_CROSSCOMPILING_EMULATOR} --java ${QORV_TARGET_JAVA}
      --jvm-option -XX:TieredStopAtLevel=1 --jvm-option -XX:+UseSerialGC)
else()
  set(QORV_JVM_ARGS --java ${Java_JAVA_EXECUTABLE})
endif()

# The folder of the double's build of libqorv-jni.so: the double's own, where its JNI face
# (token_double_jni) lies too, so that the JVM's library path names both.
get_target_property(QORV_DOUBLE_DIR token_double LIBRARY_OUTPUT_DIRECTORY)

# Defines the double's build of libqorv-jni.so and the jar of the support classes.
function(qorv_add_jvm_support)
  qorv_jni_library(qorv-jni-double token_double)
  set_target_properties(qorv-jni-double PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${QORV_DOUBLE_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${QORV_JVM_TEST_DIR}/support/org/qorv/test/*.java)
  qorv_add_jar(qorv_jvm_support FLAGS ${QORV_TEST_JAVAC_OPTIONS} SOURCES ${sources}
               INCLUDE_JARS qorv_card ${QORV_JUNIT_CONSOLE}
               OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/jvm_support)
endfunction()

# A sanitized library can only live in a JVM that has the ASan runtime preloaded.
set(QORV_JVM_SANITIZER_ARGS)
if(QORV_SANITIZE)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(asan_name libasan.so)
  else()
    set(asan_name libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so)
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${asan_name}
                  OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${asan_runtime}" AND EXISTS "${asan_runtime}")
    set(QORV_JVM_SANITIZER_ARGS --asan-runtime ${asan_runtime})
  else()
    message(WARNING "No ${asan_name} to preload into the JVM: the JVM tests will be skipped")
    set(QORV_JVM_SANITIZER_ARGS --skip "no ${asan_name} to preload into the JVM")
  endif()
endif()

# qorv_add_jvm_test(NAME <name> BACKEND double|softhsm|module [PROVISION "<options>"]
#                   SOURCES <java files>... | JAR_OF <name of an earlier test>
#                   [JARS <jar targets or jar files>...]
#                   [JAVAC_OPTIONS <options>...] [LAUNCHER <command>...])
# Compiles the sources into a jar of their own (javac given the JAVAC_OPTIONS too) and runs
# its JUnit tests in one JVM, with the host classes, the provider's jar and the JARS on the
# class path. With JAR_OF, the test runs the jar of the test named, compiled once for both
# (tests that differ only in their environment). A LAUNCHER command runs the test's runner as
# its last arguments (a card stack around it, for instance).
function(qorv_add_jvm_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;BACKEND;PROVISION;JAR_OF"
                        "SOURCES;JARS;JAVAC_OPTIONS;LAUNCHER")
  if(arg_JAR_OF)
    set(jar_target jvm_${arg_JAR_OF})
  else()
    set(jar_target jvm_${arg_NAME})
    qorv_add_jar(${jar_target} FLAGS ${QORV_TEST_JAVAC_OPTIONS} ${arg_JAVAC_OPTIONS}
                 SOURCES ${arg_SOURCES}
                 INCLUDE_JARS qorv_card qorv_provider ${arg_JARS} qorv_jvm_support
                              ${QORV_JUNIT_CONSOLE}
                 OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/jars)
  endif()
  get_target_property(test_jar ${jar_target} JAR_FILE)
  get_target_property(card_jar qorv_card JAR_FILE)
  get_target_property(provider_jar qorv_provider JAR_FILE)
  foreach(extra ${arg_JARS})
    set(extra_jar ${extra})
    if(TARGET ${extra})
      get_target_property(extra_jar ${extra} JAR_FILE)
    endif()
    string(APPEND provider_jar ":${extra_jar}")
  endforeach()
  get_target_property(support_jar qorv_jvm_support JAR_FILE)
  if(arg_BACKEND STREQUAL "double")
    set(library_dir ${QORV_DOUBLE_DIR})
    set(provision)
    add_dependencies(${jar_target} qorv-jni-double token_double_jni)
  elseif(arg_BACKEND STREQUAL "module")
    # The shipped library through the stand-in, to the module the test's environment names.
    set(library_dir $<TARGET_FILE_DIR:qorv-jni>)
    set(provision)
    add_dependencies(${jar_target} qorv-jni)
  elseif(arg_BACKEND STREQUAL "softhsm")
    set(library_dir $<TARGET_FILE_DIR:qorv-jni>)
    separate_arguments(options UNIX_COMMAND "${arg_PROVISION}")
    set(provision --provision ${PROJECT_SOURCE_DIR}/scripts/provision-softhsm.sh ${options})
    add_dependencies(${jar_target} qorv-jni)
  else()
    message(FATAL_ERROR "qorv_add_jvm_test(${arg_NAME}): BACKEND is double, softhsm or module")
  endif()
  add_test(NAME ${arg_NAME}
           COMMAND ${arg_LAUNCHER} ${QORV_JVM_TEST_DIR}/run_jvm_test.sh ${QORV_JVM_ARGS}
                   --junit ${QORV_JUNIT_CONSOLE}
                   --run-dir ${CMAKE_CURRENT_BINARY_DIR}/runs/${arg_NAME}
                   --library-path ${library_dir}
                   --class-path ${test_jar}:${card_jar}:${provider_jar}:${support_jar} --tests ${test_jar}
                   ${QORV_JVM_SANITIZER_ARGS} ${provision})
  set_tests_properties(${arg_NAME} PROPERTIES SKIP_RETURN_CODE 77 LABELS "jvm;${arg_BACKEND}")
endfunction()
