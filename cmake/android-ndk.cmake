# Where the android preset finds the NDK: ANDROID_NDK, the folder of an unpacked Android NDK.
# Read before project() (CMakeLists.txt) and again by the toolchain file (android.cmake).
if("$ENV{ANDROID_NDK}" STREQUAL "")
  message(FATAL_ERROR "ANDROID_NDK is not set: export ANDROID_NDK=/path/to/android-ndk, the "
                      "folder of an unpacked Android NDK, and run cmake --preset android again")
endif()
set(BOARDTOOLS_NDK_TOOLCHAIN "$ENV{ANDROID_NDK}/build/cmake/android.toolchain.cmake")
if(NOT EXISTS "${BOARDTOOLS_NDK_TOOLCHAIN}")
  message(FATAL_ERROR "ANDROID_NDK is $ENV{ANDROID_NDK}, which has no "
                      "build/cmake/android.toolchain.cmake: set it to the folder of an unpacked "
                      "Android NDK")
endif()
