# SPDX-License-Identifier: MIT
# The JVM's FFIs: JNA (jna), JNR-FFI (jnr-ffi), and java.lang.foreign
# (java-ffm), final since Java 22 (Debian 13's openjdk-25). Each runner is
# compiled once per build into the build tree, then run by the user space's
# own JVM under its launcher: JNA's and JNR's by the host's javac for Java 17
# (Debian 12's JVM) against the user space's jna.jar or jnr-ffi.jar; FFM's by an x86-64 Debian 13 JVM's own compiler
# module (see below): no Debian 12 package has a javac for Java 22 or later.
if(NOT jna IN_LIST ffiref_ffis AND NOT java-ffm IN_LIST ffiref_ffis AND NOT jnr-ffi IN_LIST ffiref_ffis)
  return()
endif()

# The user space's newest Debian JVM, /usr/lib/jvm/java-<N>-openjdk-<arch>:
# the /usr/bin/java link comes from maintainer scripts, which an extracted
# root never runs.
set(java "")
set(java_major 0)
file(GLOB jvms LIST_DIRECTORIES true ${ffiref_prefix}/lib/jvm/java-*-openjdk-*)
foreach(jvm IN LISTS jvms)
  if(NOT IS_SYMLINK ${jvm} AND EXISTS ${jvm}/bin/java AND jvm MATCHES "/java-([0-9]+)-openjdk-[^/]+$"
     AND CMAKE_MATCH_1 GREATER java_major)
    set(java_major ${CMAKE_MATCH_1})
    set(java ${jvm}/bin/java)
  endif()
endforeach()
set(java_program ${java})
# Under qemu-user the JVM runs interpreted (-Xint): its JIT's compiled code
# is translated again by qemu, and a run costs 2 to 3 times the CPU time with
# it (measured on s390x, armhf and x86-64) besides the JIT faults reported
# under qemu. Results say "(interpreter only)".
if(launcher)
  list(APPEND java -Xint)
endif()
list(APPEND java ${FFIREF_JAVA_OPTIONS})
# The shape runners (JnaShapes, FfmShapes, JnrShapes) are compiled with the case runners
# into the same folder and started by the same JVM command.
set(java_sources ${CMAKE_CURRENT_LIST_DIR}/RunnerSupport.java ${CMAKE_CURRENT_LIST_DIR}/ShapesSupport.java)
# Both runners read JSON with the user space's Gson.
set(gson ${ffiref_prefix}/share/java/gson.jar)
set(java_classes ${CMAKE_BINARY_DIR}/bindings/java)

# A JVM that dies under the emulator can run neither caller: said with what
# its crash report says when java -version already dies, as measured where it
# dies later (Debian 12's Zero VM under qemu-mipsel passes java -version on
# some runs, then the runners die with SIGBUS at pc=0x0 before their first
# case).
set(jvm_dies "")
if(launcher AND FFIREF_TARGET_ARCH STREQUAL "mipsel")
  set(jvm_dies "the JVM (Debian 12's Zero VM) dies under qemu-mipsel before the first case: SIGBUS at pc=0x00000000, or already in java -version")
elseif(java_major AND launcher)
  set(report ${java_classes}/jvm-probe${ffiref_space}.log)
  file(REMOVE ${report})
  execute_process(COMMAND ${launcher} ${java} -XX:ErrorFile=${report} -version
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET TIMEOUT 300)
  if(EXISTS ${report})
    file(STRINGS ${report} vm REGEX "^# Java VM: ")
    file(STRINGS ${report} signal REGEX "^#  SIG")
    file(STRINGS ${report} code REGEX "^siginfo: ")
    string(REGEX REPLACE "^# Java VM: ([^(]*) \\(([^ ,+-]*).*" "\\1 \\2" vm "${vm}")
    string(REGEX REPLACE "^#  (SIG[A-Z]+).* at (pc=0x[0-9a-f]+).*" "\\1 at \\2" signal "${signal}")
    string(REGEX REPLACE ".*si_code: [0-9]+ \\(([A-Z_]+)\\).*" " (\\1)" code "${code}")
    list(GET launcher 0 emulator)
    get_filename_component(emulator ${emulator} NAME)
    set(jvm_dies "the JVM (${vm}) dies under ${emulator} before it runs any Java code: ${signal}${code} in java -version")
  endif()
endif()
if(jvm_dies)
  foreach(ffi IN ITEMS jna java-ffm jnr-ffi)
    if(ffi IN_LIST ffiref_ffis)
      ffiref_caller_unavailable(${ffi} "${jvm_dies}" DECLARED)
    endif()
  endforeach()
  return()
endif()

if(jna IN_LIST ffiref_ffis)
  set(jar ${ffiref_prefix}/share/java/jna.jar)
  file(GLOB dispatch ${ffiref_prefix}/lib/*/jni/libjnidispatch*.so)
  find_program(FFIREF_JAVAC javac)
  if(NOT java_major)
    ffiref_caller_unavailable(jna "no Java runtime ${where} (a package openjdk-<N>-jre-headless)")
  elseif(NOT EXISTS ${jar} OR NOT dispatch)
    ffiref_caller_unavailable(jna "no JNA ${where} (packages libjna-java, libjna-jni)")
  elseif(NOT EXISTS ${gson})
    ffiref_caller_unavailable(jna "no Gson ${where} (package libgoogle-gson-java)")
  elseif(NOT FFIREF_JAVAC)
    ffiref_caller_unavailable(jna "no javac on this machine to compile the JNA runner (package default-jdk-headless)")
  else()
    if(NOT TARGET ffiref_jna_runner)
      set(sources ${java_sources} ${CMAKE_CURRENT_LIST_DIR}/FfirefJna.java ${CMAKE_CURRENT_LIST_DIR}/JnaRunner.java
                  ${CMAKE_CURRENT_LIST_DIR}/JnaShapes.java)
      add_custom_command(OUTPUT ${java_classes}/jna/JnaRunner.class
        COMMAND ${CMAKE_COMMAND} -E rm -rf ${java_classes}/jna
        COMMAND ${FFIREF_JAVAC} --release 17 -encoding UTF-8 -Xlint:all -Werror -cp ${jar}:${gson} -d ${java_classes}/jna
                ${sources}
        DEPENDS ${sources} VERBATIM COMMENT "Compiling the JNA runner for Java 17")
      add_custom_target(ffiref_jna_runner ALL DEPENDS ${java_classes}/jna/JnaRunner.class)
    endif()
    set(native "")
    if(ffiref_root)
      # Debian's JNA looks for its native part in /usr/lib/<multiarch>/jni
      # with File.exists(), whose stat qemu-user (7.2) does not look up under
      # -L on 32-bit targets; System.loadLibrary on the root's own folder,
      # by its host path, finds it everywhere.
      list(GET dispatch 0 native)
      get_filename_component(native ${native} DIRECTORY)
      set(native -Djna.nosys=false -Djava.library.path=${native})
    endif()
    ffiref_add_caller(jna LAUNCHER ${launcher} ${java} ${native} -cp ${jar}:${gson}:${java_classes}/jna COMMAND JnaRunner
                      SHAPES JnaShapes)
  endif()
endif()

if(jnr-ffi IN_LIST ffiref_ffis)
  # JNR-FFI and what it needs: jffi (with its native part in
  # /usr/lib/<multiarch>/jni) and ASM, which generates its call stubs.
  set(jars "")
  foreach(name IN ITEMS jnr-ffi jffi jnr-x86asm asm asm-commons asm-analysis asm-tree asm-util gson)
    list(APPEND jars ${ffiref_prefix}/share/java/${name}.jar)
  endforeach()
  list(JOIN jars : classpath)
  file(GLOB stub ${ffiref_prefix}/lib/*/jni/libjffi*.so)
  find_program(FFIREF_JAVAC javac)
  set(absent "")
  foreach(jar IN LISTS jars)
    if(NOT EXISTS ${jar})
      set(absent ${jar})
    endif()
  endforeach()
  if(NOT java_major)
    ffiref_caller_unavailable(jnr-ffi "no Java runtime ${where} (a package openjdk-<N>-jre-headless)")
  elseif(absent OR NOT stub)
    ffiref_caller_unavailable(jnr-ffi "no JNR-FFI with Gson ${where} (packages libjnr-ffi-java, libgoogle-gson-java)")
  elseif(NOT FFIREF_JAVAC)
    ffiref_caller_unavailable(jnr-ffi "no javac on this machine to compile the JNR-FFI runner (package default-jdk-headless)")
  else()
    if(NOT TARGET ffiref_jnr_runner)
      set(sources ${java_sources} ${CMAKE_CURRENT_LIST_DIR}/FfirefJnr.java ${CMAKE_CURRENT_LIST_DIR}/JnrRunner.java
                  ${CMAKE_CURRENT_LIST_DIR}/JnrShapes.java)
      add_custom_command(OUTPUT ${java_classes}/jnr/JnrRunner.class
        COMMAND ${CMAKE_COMMAND} -E rm -rf ${java_classes}/jnr
        COMMAND ${FFIREF_JAVAC} --release 17 -encoding UTF-8 -Xlint:all -Werror -cp ${classpath}
                -d ${java_classes}/jnr ${sources}
        DEPENDS ${sources} VERBATIM COMMENT "Compiling the JNR-FFI runner for Java 17")
      add_custom_target(ffiref_jnr_runner ALL DEPENDS ${java_classes}/jnr/JnrRunner.class)
    endif()
    # jffi's native part by its host path, as JNA's above.
    list(GET stub 0 native)
    get_filename_component(native ${native} DIRECTORY)
    set(jvm ${launcher} ${java} -Djava.library.path=${native} -cp ${classpath}:${java_classes}/jnr)
    if(launcher AND FFIREF_TARGET_ARCH STREQUAL "armhf")
      # Measured: a per-case account (which cases crash, as for LuaJIT, PHP and
      # Mono there) is still to be made.
      string(CONCAT reason "the JVM dies under qemu-arm on a float field of a packed record: JNR-FFI stores it with "
             "Unsafe.putFloat at an odd address, a VFP store that needs word alignment (SIGBUS): Debian 13's Zero VM "
             "aborts (Internal Error os_linux_zero.cpp:266, ShouldNotCall, in Unsafe.putFloat), Debian 12's run did "
             "not end within 300 s")
      ffiref_caller_unavailable(jnr-ffi "${reason}" DECLARED)
      # The call shapes hold no packed record: their runner runs here.
      set(test jnr-ffi)
      if(ffiref_space)
        set(test jnr-ffi.${ffiref_space})
      endif()
      if(TARGET ffiref_shapes)
        ffiref_add_shapes_test(${test} jnr-ffi COMMAND ${jvm} JnrShapes --library $<TARGET_FILE:ffiref_shapes>)
      endif()
    else()
      ffiref_add_caller(jnr-ffi LAUNCHER ${jvm} COMMAND JnrRunner SHAPES JnrShapes)
    endif()
  endif()
endif()

if(java-ffm IN_LIST ffiref_ffis)
  if(NOT java_major)
    ffiref_caller_unavailable(java-ffm "no Java runtime ${where} (package openjdk-25-jre-headless)")
    return()
  elseif(java_major LESS 22)
    # Not a missing package: no Java of this Debian release has the API.
    ffiref_caller_unavailable(java-ffm "needs JDK 22 or later; this user space has JDK ${java_major}" DECLARED)
    return()
  elseif(NOT EXISTS ${gson})
    ffiref_caller_unavailable(java-ffm "no Gson ${where} (package libgoogle-gson-java)")
    return()
  endif()
  if(NOT TARGET ffiref_ffm_runner)
    # The compiler: javac 22 or later, which no Debian 12 package has. The
    # module jdk.compiler of an x86-64 Debian 13 JVM runs natively through
    # its root's own ld.so (4 s of CPU; 40 s under qemu-x86_64, and more than
    # 10 minutes on a Zero VM under qemu-arm): this user space's root when it
    # is that, else such a root holding only the JVM. Its classes run on
    # every JVM of the same version.
    set(javac "")
    if(NOT ffiref_root)
      set(javac ${java_program})
    elseif(CMAKE_HOST_SYSTEM_PROCESSOR STREQUAL "x86_64")
      set(compiler_root ${ffiref_root})
      if(NOT ffiref_multiarch STREQUAL "x86_64-linux-gnu")
        include(${PROJECT_SOURCE_DIR}/cmake/TargetUserspace.cmake)
        ffiref_target_userspace(ARCH amd64 SUITE trixie PACKAGES ${FFIREF_USERSPACE_java-ffm_PACKAGES_trixie})
        set(compiler_root ${FFIREF_USERSPACE_DIR})
      endif()
      file(GLOB compilers ${compiler_root}/usr/lib/jvm/java-${java_major}-openjdk-amd64/bin/java)
      if(compilers)
        list(GET compilers 0 compiler)
        set(javac ${compiler_root}/usr/lib64/ld-linux-x86-64.so.2
                  --library-path ${compiler_root}/usr/lib/x86_64-linux-gnu ${compiler})
      endif()
    endif()
    if(NOT javac)
      ffiref_caller_unavailable(java-ffm "no Java ${java_major} compiler that this machine runs natively (an x86-64 Debian 13 root with openjdk-${java_major}-jre-headless): ${FFIREF_USERSPACE_ERROR}")
      return()
    endif()
    set(sources ${java_sources} ${CMAKE_CURRENT_LIST_DIR}/FfirefFfm.java ${CMAKE_CURRENT_LIST_DIR}/FfmRunner.java
                ${CMAKE_CURRENT_LIST_DIR}/FfmShapes.java)
    add_custom_command(OUTPUT ${java_classes}/ffm/FfmRunner.class
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${java_classes}/ffm
      COMMAND ${javac} -m jdk.compiler/com.sun.tools.javac.Main -encoding UTF-8 -Xlint:all,-restricted -Werror
              -cp ${gson} -d ${java_classes}/ffm ${sources}
      DEPENDS ${sources} VERBATIM COMMENT "Compiling the java.lang.foreign runner for Java ${java_major}")
    add_custom_target(ffiref_ffm_runner ALL DEPENDS ${java_classes}/ffm/FfmRunner.class)
  endif()
  ffiref_add_caller(java-ffm LAUNCHER ${launcher} ${java} --enable-native-access=ALL-UNNAMED
                    -cp ${gson}:${java_classes}/ffm COMMAND FfmRunner SHAPES FfmShapes)
endif()
